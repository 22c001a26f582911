/*
 * Opens the QUIC libraries at run time and fills a table of function pointers, once per process.
 * The first call of any entry point triggers the load, and its outcome, table or failure text, is
 * kept for good: loadQuicLibrary reports a failure as an error, while quicFunctions ends the
 * process.
 */
#include "direct/quic_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "quic_library_names.hpp"

namespace halvern {
namespace {

using FreeFunction = void (*)(void*);

struct Loaded {
  QuicFunctions functions;
  // gnutls_free is itself a variable holding a function pointer, so its symbol gives the address
  // of that pointer, and freeGnutlsMemory dereferences it before the call.
  FreeFunction* gnutlsFree = nullptr;
  std::string failure;
};

// The handles stay open for the life of the process.
Loaded load() {
  Loaded state;
  std::vector<void*> handles;
  for (const char* library : kQuicLibraries) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      state.failure = std::string("direct connections need ") + library + ": " + dlerror();
      return state;
    }
    handles.push_back(handle);
  }
  auto find = [&handles](const char* name) -> void* {
    for (void* handle : handles) {
      if (void* symbol = dlsym(handle, name)) return symbol;
    }
    return nullptr;
  };
  auto fill = [&](auto& pointer, const char* name) {
    // The first failure is kept and later lookups are skipped, so the message names the first
    // missing function.
    if (!state.failure.empty()) return;
    void* symbol = find(name);
    if (!symbol) state.failure = std::string("direct connections need ") + name + " in the QUIC libraries";
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(symbol);
  };
#define HALVERN_QUIC_FILL(name) fill(state.functions.name, #name);
  HALVERN_QUIC_FUNCTIONS(HALVERN_QUIC_FILL)
#undef HALVERN_QUIC_FILL
  fill(state.gnutlsFree, "gnutls_free");
  return state;
}

const Loaded& loaded() {
  // The language runs this initialiser once, even when several threads arrive together.
  static const Loaded state = load();
  return state;
}

}  // namespace

Error loadQuicLibrary() {
  const auto& state = loaded();
  if (!state.failure.empty()) return makeError(state.failure);
  return {};
}

const QuicFunctions& quicFunctions() {
  const auto& state = loaded();
  if (state.failure.empty()) return state.functions;
  std::fprintf(stderr, "halvern: %s\n", state.failure.c_str());
  std::abort();
}

void freeGnutlsMemory(void* data) {
  if (loadQuicLibrary()) return;
  (*loaded().gnutlsFree)(data);
}

}  // namespace halvern
