/*
 * Holds the process's single Executors set, created on first use.
 */
#include "threads.hpp"

namespace devserver {

Executors& executors() {
  static Executors set;
  return set;
}

}  // namespace devserver
