/*
 * Generates the bash and zsh completion scripts and the roff man page, each returned as one
 * string. documentedCommands joins the words of the command table with the flags found in the
 * usage lines, and both completions are built from that map. manPage instead walks the usage lines
 * and the table itself, since it needs the whole text of each form. No state is kept between
 * calls.
 */
#include "app/shell_docs.hpp"

#include <cctype>

#include "api/api_client.hpp"
#include "app/command_table.hpp"
#include "app/usage.hpp"
#include "cli/json_output.hpp"
#include "cli/log_format.hpp"
#include "core/strings.hpp"
#include "metrics/runtime_metrics.hpp"
#include "private/direct_reason.hpp"

namespace halvern {

namespace {

// "--name" tokens of a usage form, in order, without repeats.
void collectFlags(std::string_view rest, std::vector<std::string>& flags) {
  // A token ends at the first character that is neither alphanumeric nor a dash: " [--server URL]
  // [--token TOKEN]" yields --server and --token, without brackets or values.
  for (size_t i = rest.find("--"); i != std::string_view::npos; i = rest.find("--", i + 2)) {
    size_t end = i + 2;
    while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '-')) ++end;
    // Two dashes with no name after them are not a flag.
    if (end == i + 2) continue;
    std::string flag(rest.substr(i, end - i));
    bool seen = false;
    // A command with several forms passes the same list in again. The two forms of rm both name
    // --server and --token, and together give --server --token --all.
    for (const auto& f : flags) seen = seen || f == flag;
    if (!seen) flags.push_back(flag);
  }
}

std::string words(const std::vector<std::string>& list) { return join(list, " "); }

// roff: a backslash and every "-" escaped, a leading "." or "'" neutralised.
std::string roff(std::string_view text) {
  // Takes plain text, once: a second pass would escape the backslashes of the first, and font
  // switches such as \fB would be printed literally.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // roff reads a line that starts with one of these characters as a request. The zero-width \& in
  // front makes it ordinary text. Only the start of the string is looked at, so text is expected
  // to be a single line.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::map<std::string, std::vector<std::string>> documentedCommands() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& name : commandNames()) {
    // The bare out[name] creates an entry with an empty list, so a command without flags, such as
    // logout, is still offered.
    if (!startsWith(name, "_")) out[name];
  }
  for (const auto& line : usageLines()) {
    if (!line.command) continue;
    auto it = out.find(line.command);
    // The table decides which commands exist: a usage line whose word has no entry in out is
    // passed over.
    if (it != out.end()) collectFlags(line.rest, it->second);
  }
  // The machine form is left out of the usage text, which stays as it was.
  for (auto& [name, flags] : out) {
    // These are appended without the check for repeats in collectFlags, so a usage form that named
    // one of them would list it twice. With them, status has --server --token --json.
    if (commandHasJsonOutput(name)) flags.push_back(std::string("--") + kJsonFlag);
    if (commandHasMetricsEndpoint(name)) flags.push_back(std::string("--") + kMetricsFlag);
    if (commandHasLogFormat(name)) flags.push_back(std::string("--") + kLogFormatFlag);
  }
  return out;
}

std::string bashCompletion() {
  auto commands = documentedCommands();
  std::vector<std::string> names;
  std::string cases;
  for (const auto& [name, flags] : commands) {
    names.push_back(name);
    // A command without flags gets no case, and the script's flags variable then keeps its empty
    // default. Names and flags go into the script unquoted, so they must stay free of characters
    // special to the shell.
    if (!flags.empty()) cases += "    " + name + ") flags=\"" + words(flags) + "\" ;;\n";
  }
  // COMP_WORDS counts from 0 with halvern itself, so index 1 is the command word. After it, flags
  // are offered only once a dash is typed; otherwise the empty COMPREPLY lets "-o default" fall
  // back to file names.
  return "# bash completion for halvern (generated from its command table and usage text)\n"
         "_halvern() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
         "  if ((COMP_CWORD == 1)); then\n"
         "    COMPREPLY=($(compgen -W \"" +
         words(names) +
         "\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  local flags=\"\"\n"
         "  case ${COMP_WORDS[1]} in\n" +
         cases +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=()\n"
         "  fi\n"
         "}\n"
         "complete -o default -F _halvern halvern\n";
}

std::string zshCompletion() {
  auto commands = documentedCommands();
  std::vector<std::string> names;
  std::string cases;
  for (const auto& [name, flags] : commands) {
    names.push_back(name);
    // Here flags is a zsh array, so the words stand in parentheses rather than in one quoted
    // string as for bash.
    if (!flags.empty()) cases += "    " + name + ") flags=(" + words(flags) + ") ;;\n";
  }
  // zsh counts words from 1, so the command word is number 2 where bash has 1. File names are
  // asked for with _files. The last line runs the function when the completion system loads the
  // script.
  return "#compdef halvern\n"
         "# zsh completion for halvern (generated from its command table and usage text)\n"
         "_halvern() {\n"
         "  local -a commands flags\n"
         "  commands=(" +
         words(names) +
         ")\n"
         "  if ((CURRENT == 2)); then\n"
         "    compadd -a commands\n"
         "    return\n"
         "  fi\n"
         "  case $words[2] in\n" +
         cases +
         "  esac\n"
         "  if [[ $PREFIX == -* ]]; then\n"
         "    compadd -a flags\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n"
         "_halvern \"$@\"\n";
}

// The literals below are already roff, with their own escapes and font switches; text from the
// usage lines and the reason table goes through roff() instead.
std::string manPage() {
  // The empty third field of .TH is the date, so the page does not change with the day it is
  // built.
  std::string out = ".TH HALVERN 1 \"\" \"halvern " + std::string(kClientVersion) + "\" \"User Commands\"\n";
  out += ".SH NAME\nhalvern \\- command\\-line client of the Halvern tunnelling service\n";
  out += ".SH SYNOPSIS\n.B halvern\n.RI [ command ] \" \" [ arguments ]\n";
  out +=
      ".SH DESCRIPTION\n"
      ".B halvern\n"
      "publishes local HTTP and TCP services under public addresses, hosts private services that only the "
      "other machines of the same account reach, connects to such services, and manages its own credentials, "
      "tunnels and updates.\n"
      ".PP\n"
      "Run without arguments on a terminal, it opens an interactive menu that leads through the same "
      "actions.\n";
  out += ".SH COMMANDS\n";
  for (const auto& line : usageLines()) {
    if (line.command) {
      out += ".TP\n.B " + roff(line.command) + "\n";
      // .TP takes the next line as its tag and what follows as the indented body. The form's
      // leading space is trimmed because a line starting with a blank forces a break in roff. For
      // logout nothing remains, and no empty line is written, which would show as vertical space.
      if (std::string rest = trimSpace(line.rest); !rest.empty()) out += roff(rest) + "\n";
    } else {
      // .IP without a tag keeps the indent of the .TP before it, so the note on YAML services
      // reads as a further paragraph of serve.
      out += ".IP\n" + roff(trimSpace(line.rest)) + "\n";
    }
  }
  std::vector<std::string> jsonCommands;
  for (const auto& name : commandNames()) {
    // The sentence follows the table's flags: now doctor, list, services, status and version.
    // Words beginning with "_" are not filtered here, so giving one the flag would put it on the
    // page.
    if (commandHasJsonOutput(name)) jsonCommands.push_back("\\fB" + name + "\\fR");
  }
  out += ".SH OPTIONS\n.TP\n.B \\-\\-" + std::string(kJsonFlag) + "\n" + "With " + join(jsonCommands, ", ") + ": " +
         kJsonFlagHelp + ", its member \"schema\" the integer " + std::to_string(kJsonSchemaVersion) +
         ". A failure, also one that the usual form only reports, is the document {\"error\": \"...\"} "
         "with exit status 1.\n";
  std::vector<std::string> metricsCommands;
  for (const auto& name : commandNames()) {
    // Gives connect, http, serve and tcp, in the table's sorted order.
    if (commandHasMetricsEndpoint(name)) metricsCommands.push_back("\\fB" + name + "\\fR");
  }
  out += ".TP\n.B \\-\\-" + std::string(kMetricsFlag) + " \\fIADDR\\fR\n" + "With " + join(metricsCommands, ", ") +
         ": " + roff(kMetricsFlagHelp) +
         ". Metrics in the Prometheus text format at /metrics; /healthz answers 200 while the command runs, "
         "/readyz 200 while every channel is up and registered and 503 with the reason otherwise. Another "
         "address must be an IP address and is served with a warning.\n";
  std::vector<std::string> logFormatCommands;
  for (const auto& name : commandNames()) {
    if (commandHasLogFormat(name)) logFormatCommands.push_back("\\fB" + name + "\\fR");
  }
  out += ".TP\n.B \\-\\-" + roff(kLogFormatFlag) + " \\fItext\\fR|\\fIjson\\fR\n" + "With " +
         join(logFormatCommands, ", ") + ": " + roff(kLogFormatFlagHelp) +
         ". With json each line is an object with \"time\" (RFC 3339, UTC), \"level\" (info, warn or error), "
         "\"msg\" and the line's facts; the meter prints plain lines on standard output.\n";
  out +=
      ".SH DIAGNOSTICS\n"
      "\\fBdoctor\\fR with a service (named as \\fBconnect\\fR takes it) makes one direct try to it and ends with "
      "one of these reasons and what to do; \\fBconnect\\fR ends the warning of a direct try that failed with the "
      "same code in brackets.\n";
  // Each reason becomes a tag with its fix as the body, so a new entry in that table reaches the
  // page without a change here.
  for (const auto& entry : directReasonTable()) {
    out += ".TP\n.B " + roff(entry.code) + "\n" + roff(entry.fix) + "\n";
  }
  out +=
      ".SH EXIT STATUS\n0 on success; 1 when the command fails or is not known, with the error on standard "
      "error.\n";
  // .B sets its whole line in bold, so \fR and \fB around each comma switch to roman and back
  // between the variable names.
  out +=
      ".SH ENVIRONMENT\n"
      ".TP\n.B NO_COLOR\nWhen set and not empty, no colours are written.\n"
      ".TP\n.B XDG_CONFIG_HOME\\fR, \\fBHOME\nWhere the per\\-user directory Halvern is kept.\n"
      ".TP\n.B HTTP_PROXY\\fR, \\fBHTTPS_PROXY\\fR, \\fBNO_PROXY\nProxies for the connections to the service.\n";
  out +=
      ".SH FILES\n"
      ".TP\n.I $XDG_CONFIG_HOME/Halvern/config.json\nThe saved credentials.\n"
      ".TP\n.I halvern.yaml\nThe service configuration read by \\fBserve\\fR, \\fBservices\\fR and "
      "\\fBconnect\\fR.\n"
      ".TP\n.I halvern@.service\nThe systemd template unit: \\fBhalvern@NAME.service\\fR runs \\fBserve\\fR "
      "with the configuration file NAME/halvern.yaml in the system configuration directory of halvern, as the "
      "user halvern.\n";
  out += ".SH SEE ALSO\n.BR systemctl (1)\n";
  return out;
}

}  // namespace halvern
