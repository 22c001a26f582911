// Writes the generated man page or shell completion to a file, at build time:
// halvern-docs man|bash|zsh OUTPUT
#include <fstream>
#include <iostream>
#include <string_view>

#include "app/shell_docs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: halvern-docs man|bash|zsh OUTPUT\n";
    return 2;
  }
  std::string_view kind = argv[1];
  std::string text;
  if (kind == "man") {
    text = halvern::manPage();
  } else if (kind == "bash") {
    text = halvern::bashCompletion();
  } else if (kind == "zsh") {
    text = halvern::zshCompletion();
  } else {
    std::cerr << "halvern-docs: unknown kind " << kind << "\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "halvern-docs: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
