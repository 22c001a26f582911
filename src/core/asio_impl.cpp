// Asio, Beast and Boost.JSON are compiled once here instead of in every file.
// Boost.JSON is compiled in rather than linked as a shared library: one
// library (and the Boost.Container it drags along) fewer to load at every start.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
