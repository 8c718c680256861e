// The whole command tree. The command-line library is slow to compile; it is used in this file
// only.
#include "src/cmd/cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <iostream>

#include "lib/base/format.h"
#include "src/cmd/commands.h"
#include "src/cmd/secrets.h"
#include "src/cmd/startup.h"
#include "src/config/addresses.h"
#include "src/env/exit.h"

namespace tolm::cmd {
namespace {

// Each flag has one value, whichever command declares it.
struct Flags {
  // The four secret fields, from here to `tokenFile`, are not used as they stand: Execute passes
  // them through offeredSecret, which settles on one value for profiling and one for the token.
  std::string pprof;
  std::string pprofFile;
  std::string token;
  std::string tokenFile;
  std::string nodeClass;
  std::string dataLocation;
  std::string logLevel;
  // Read by the daemon path alone, at the end of Execute; the other commands that accept the flag
  // leave it unread.
  bool saveOverrideConf = false;
};

// Runs for the root and, through addCommand, for each command built there, with the same Flags
// object each time. So `-d /x version` and `version -d /x` fill the same field, and later code
// need not ask where the flag stood.
void addPersistentFlags(CLI::App& app, Flags& f) {
  app.add_option("-p,--pprof", f.pprof, "Enable profiling via web interface");
  app.add_option("--pprof-file", f.pprofFile,
                 "Enable profiling via web interface, the credential read from this file (mode 0600; or set TOLM_PPROF)");
  app.add_option("-d,--datalocation", f.dataLocation, "Data location configuration override");
  app.add_option("-l,--loglevel", f.logLevel, "Log level configuration override");
  app.add_flag("--save-override-conf", f.saveOverrideConf, "Save override configuration fields to disk if supplied");
}

// Kept apart from the persistent flags because just the root, `daemon` and `config validate` take
// a token. A command that does not declare it has the parser refuse it, as in `version --token x`.
void addTokenFlag(CLI::App& app, Flags& f) {
  app.add_option("-t,--token", f.token, "Node class token");
  app.add_option("--token-file", f.tokenFile, "Node class token read from this file (mode 0600; or set TOLM_TOKEN)");
}
void addClassFlag(CLI::App& app, Flags& f) { app.add_option("-c,--class", f.nodeClass, "Node class configuration override"); }

// The returned pointer belongs to `parent` and is good only while the root lives. The long text
// becomes the footer, so it follows the option list in the command's help.
CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& shortHelp, Flags& f,
                     const std::string& longHelp = "") {
  CLI::App* cmd = parent.add_subcommand(name, shortHelp);
  if (!longHelp.empty()) cmd->footer(longHelp);
  addPersistentFlags(*cmd, f);
  return cmd;
}

// Reports a command-line error as the framework does, then the error text on standard output.
int commandLineError(const CLI::App& app, const CLI::Error& e) {
  // The return value is dropped on purpose: CLI11 gives each kind of error its own exit code,
  // while this program reports 1 for them.
  app.exit(e, std::cout, std::cerr);
  std::cout << e.what() << std::flush;
  return 1;
}

// The positional words of a command that counts them itself. A word that starts with a dash is
// an unknown flag.
std::vector<std::string> positionals(CLI::App& cmd) {
  // Holds words only because the command was declared with allow_extras; otherwise the parser
  // would have refused them already. Must be called inside the try block of Execute, which turns
  // the ExtrasError into the usual report.
  std::vector<std::string> words = cmd.remaining();
  for (const auto& w : words) {
    // A lone "-" passes as a word, while "-3" is refused here as an unknown flag and never reaches
    // the number check.
    if (w.size() > 1 && w[0] == '-') throw CLI::ExtrasError(cmd.get_name(), {w});
  }
  return words;
}

// Being noreturn, it lets callers use the checked value straight after the test. The message must
// bring its own line break.
[[noreturn]] void refuse(std::string_view message) {
  std::cout << message;
  env::exitProcess(1);
}

uint64_t contributionArgument(const std::vector<std::string>& words) {
  if (words.size() != 1) refuse("A single positional argument must be provided: [contribution in GB (int)]\n");
  const std::string& text = words[0];
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first character it cannot use, so "5.5" yields 5 with `end` at the dot
  // and is refused for the unread rest. 18446744073709551616, one past the largest uint64_t, is
  // refused through `ec`.
  if (text.empty() || text[0] == '+' || ec != std::errc() || end != text.data() + text.size()) {
    refuse(base::sprintf("Supplied contribution value cannot be casted to a uint variable: %v\n", text));
  }
  if (value < 5) refuse(base::sprintf("Supplied contribution value must be equal or greater than 5 (GB): %v\n", value));
  return value;
}

// Returns the host as it was typed, not the converted form; printPlaneMaddr converts it again.
// Checking here makes a bad host fail before the secrets or the configuration are read.
std::string hostArgument(const std::vector<std::string>& words) {
  if (words.size() != 1) refuse("A single positional argument must be provided: (IPv4 address | Domain name)\n");
  // Every address the commands print must be a valid multiaddress.
  if (auto host = config::multiaddrHostOf(words[0]); !host) refuse(host.error().text() + "\n");
  return words[0];
}

// The command named by `words` below `root`, for `help`.
const CLI::App* findCommand(const CLI::App& root, const std::vector<std::string>& words) {
  // Goes down one level per word: "config", "init" leads from the root to `config` and then to
  // `init`. No words give the root itself, and the first unmatched word gives null.
  const CLI::App* at = &root;
  for (const auto& w : words) {
    const CLI::App* next = nullptr;
    // The filter that accepts everything is needed: without one, get_subcommands returns just the
    // commands seen in the parse, which for `help config` would not include `config`.
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == w) next = sub;
    }
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

}  // namespace

int Execute(int argc, char** argv) {
  // The options keep references to these fields, so the object is declared before the root and
  // outlives it.
  Flags f;
  CLI::App root(
      "\nDaemon software performing all the operations for a node in a Tolm network.\n\n"
      "If no subcommand is supplied, the 'daemon' sub command is called by default.",
      "tolm-agent");
  root.failure_message(CLI::FailureMessage::help);
  // The minimum of 0 lets a bare `tolm-agent` through to the daemon start; the maximum of 1 stops
  // commands from being chained.
  root.require_subcommand(0, 1);
  addPersistentFlags(root, f);
  addTokenFlag(root, f);
  addClassFlag(root, f);

  CLI::App* version = addCommand(root, "version", "Print the version string of the tolm-agent on stdout", f);
  CLI::App* daemon = addCommand(root, "daemon", "Start the tolm-agent as a foreground process", f,
                                "The tolm-agent will be started as a foreground process, it will remain active "
                                "until forced termination");
  addTokenFlag(*daemon, f);
  addClassFlag(*daemon, f);
  CLI::App* configCmd = addCommand(root, "config", "Configuration management commands", f);
  // With 0 allowed, a bare `config` is no error and ends in its own help text.
  configCmd->require_subcommand(0, 1);
  CLI::App* contribute = addCommand(
      root, "contribute", "Start the tolm-agent as a foreground process but only for contribution purposes", f,
      "The tolm-agent will be started as a foreground process but only for contribution purposes (specified in "
      "GB), it will remain active until forced termination\n\nExample:\n  tolm-agent contribute 5");
  // Lets the words through the parser so that contributionArgument can count them and answer with
  // its own message.
  contribute->allow_extras();

  CLI::App* show = addCommand(*configCmd, "show", "Print the current configuration on stdout", f);
  CLI::App* validate = addCommand(*configCmd, "validate", "Validate the configuration file stored on disk", f);
  addTokenFlag(*validate, f);
  CLI::App* showCp = addCommand(*configCmd, "show-cp-maddrs", "Print to stdout this node's multiaddress for the control plane", f,
                                "Usage: tolm-agent config show-cp-maddrs (IPv4 address | Domain name)");
  showCp->allow_extras();
  CLI::App* showDp = addCommand(*configCmd, "show-dp-maddrs", "Print to stdout this node's multiaddress for the data plane", f,
                                "Usage: tolm-agent config show-dp-maddrs (IPv4 address | Domain name)");
  showDp->allow_extras();
  CLI::App* clear = addCommand(*configCmd, "clear", "Remove the current configuration from disk", f);
  CLI::App* init = addCommand(*configCmd, "init",
                              "Generate a new configuration and save it to disk (will overwrite any existing config file)", f);
  addClassFlag(*init, f);
  CLI::App* genSwarmKey = addCommand(*configCmd, "gen-swarm-key", "Generate a swarm key and print it to stdout", f);

  CLI::App* help = root.add_subcommand("help", "Help about any command");
  help->allow_extras();

  // Filled by one command at most, since each level accepts a single subcommand; the readers below
  // can therefore share it.
  std::vector<std::string> words;
  try {
    root.parse(argc, argv);
    // Flags written before the command word still belong to the command that runs: token and
    // class only where that command takes them.
    const bool runsDaemon = !*version && !*configCmd && !*contribute && !*help;
    // Counting on the root sees just the flags written before the command word. `-t x version` is
    // refused here, while `--token x config validate` passes.
    if (root.count("--token") && !runsDaemon && !*validate) throw CLI::ExtrasError("tolm-agent", {"--token"});
    if (root.count("--token-file") && !runsDaemon && !*validate) {
      throw CLI::ExtrasError("tolm-agent", {"--token-file"});
    }
    if (root.count("--class") && !runsDaemon && !*init) throw CLI::ExtrasError("tolm-agent", {"--class"});
    if (*contribute) words = positionals(*contribute);
    if (*showCp) words = positionals(*showCp);
    if (*showDp) words = positionals(*showDp);
    // Taken without the dash check of positionals, so an odd word becomes an unknown topic and not
    // an error.
    if (*help) words = help->remaining();
  } catch (const CLI::ParseError& e) {
    // `--help` also arrives as an exception, with exit code 0; it must go to standard output with
    // status 0 and not through the error report.
    if (e.get_exit_code() == 0) return root.exit(e, std::cout, std::cerr);
    return commandLineError(root, e);
  }

  // Answered before the secrets are read, so a bad secret file cannot block the help.
  if (*help) {
    const CLI::App* target = findCommand(root, words);
    if (!target) {
      std::cout << base::sprintf("Unknown help topic %v\n", words);
      target = &root;
    }
    std::cout << target->help();
    return 0;
  }

  // Argument rules come first, then the hook that runs before every command's action.
  uint64_t gigabytes = 0;
  std::string host;
  if (*contribute) gigabytes = contributionArgument(words);
  if (*showCp || *showDp) host = hostArgument(words);
  // The secrets' safe forms (a file of the agent's user only, the environment) keep them off the
  // command line, which every local user can read.
  auto pprof = offeredSecret(f.pprof, f.pprofFile, kPprofVariable);
  // Stops whichever command was given, even `version`. Both results must be checked before they
  // are dereferenced below.
  if (!pprof) refuse(pprof.error().text() + "\n");
  auto token = offeredSecret(f.token, f.tokenFile, kTokenVariable);
  if (!token) refuse(token.error().text() + "\n");
  startProfiling(*pprof);

  if (*version) {
    printVersion();
    return 0;
  }
  // This call must not come back: control would run on into the daemon start below.
  if (*contribute) startAgentContribute(gigabytes);
  if (*configCmd) {
    if (*show) configShow();
    else if (*validate) configValidate();
    else if (*showCp) configShowCpMaddrs(host);
    else if (*showDp) configShowDpMaddrs(host);
    else if (*clear) configClear();
    else if (*init) configInit(f.nodeClass, f.dataLocation, f.logLevel);
    else if (*genSwarmKey) configGenSwarmKey();
    else std::cout << configCmd->help();
    return 0;
  }

  // The root command and `daemon`.
  config::AgentConfigStruct overrides;
  // An empty string counts as not given, so the override stays unset; `-l ""` behaves like no
  // flag.
  if (!f.nodeClass.empty()) overrides.Class = f.nodeClass;
  if (!f.logLevel.empty()) overrides.LogLevel = f.logLevel;
  if (!f.dataLocation.empty()) overrides.DataLocation = f.dataLocation;
  startDaemonForeground(*token, overrides, f.saveOverrideConf);
}

}  // namespace tolm::cmd
