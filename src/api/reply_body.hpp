#pragma once
// The body type HTTP replies are read into: kept whole in a string, or, when
// the request gave a sink and the reply is a 2xx, handed to the sink piece by
// piece as it arrives (other replies' bodies are then dropped). A sink that
// returns false ends the read with operation_aborted and sets sinkStopped.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace halvern {

struct ReplyBody {
  struct value_type {
    std::string data;
    const std::function<bool(std::string_view)>* sink = nullptr;
    bool sinkStopped = false;
  };

  class reader {
   public:
    // The parser makes its reader before the head has arrived: what to do
    // with the body is decided in init(), once the status is known.
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& head, value_type& body) : body_(body) {
      if constexpr (!isRequest) status_ = [&head] { return head.result_int(); };
    }

    // The parser has checked an announced length against its body limit:
    // such a body is allocated once, not grown into.
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      bool sinking = body_.sink && *body_.sink;
      unsigned status = status_ ? status_() : 0;
      streaming_ = sinking && status >= 200 && status <= 299;
      dropping_ = sinking && !streaming_;
      if (length && !streaming_ && !dropping_) body_.data.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t total = boost::asio::buffer_size(buffers);
      if (dropping_) return total;
      for (auto piece : boost::beast::buffers_range_ref(buffers)) {
        std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
        if (!streaming_) {
          body_.data.append(bytes);
        } else if (!(*body_.sink)(bytes)) {
          body_.sinkStopped = true;
          ec = boost::asio::error::operation_aborted;
          return 0;
        }
      }
      return total;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    std::function<unsigned()> status_;
    value_type& body_;
    bool streaming_ = false;
    bool dropping_ = false;
  };
};

}  // namespace halvern
