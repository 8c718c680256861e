/*
 * Runs the configuration code from an empty record to the file on disk: completion, overrides,
 * validation, YAML text, masking and the start-up load, then the address helpers. completeConfig()
 * gives a valid record that the validation cases change to break one rule, so that a refusal has
 * one cause. The file tests share process-wide state, namely the environment and the records
 * behind AgentConfig() and TolmAgentConfig(), so they create a TempHome before any call that looks
 * up paths.
 */
#include "src/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/base/testing/files.h"
#include "src/config/addresses.h"
#include "src/config/files.h"
#include "src/config/keys.h"
#include "src/config/state.h"

namespace tolm::config {
namespace {

using ::testing::HasSubstr;

// One key pair per plane for the whole binary: RSA generation is slow.
const KeyAndNodeId& controlPair() {
  // Made at the first call and kept until the process ends. The node id belongs to this private
  // key, which the mismatch cases depend on.
  static const KeyAndNodeId pair = *generateControlPlanePrivKeyAndNodeId();
  return pair;
}
const KeyAndNodeId& dataPair() {
  // The data plane stores its key in another form than the control plane, so the pairs cannot
  // stand in for each other; two validation cases swap them to show it.
  static const KeyAndNodeId pair = *generateDataPlanePrivKeyAndNodeId();
  return pair;
}

// A temporary HOME (and no TOLM_HOME) for the test's lifetime.
class TempHome {
 public:
  TempHome() {
    // The environment is changed before the reset, so that what is looked up afterwards comes from
    // the temporary directory. A TOLM_HOME set in the shell would win over HOME and lead the tests
    // to a real configuration, hence the unsetenv.
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("TOLM_HOME");
    resetStateForTesting();
  }
  const std::string& dir() const { return dir_; }
  std::string tolmPath() const { return dir_ + "/.tolm"; }
  std::string configPath() const { return tolmPath() + "/config.yaml"; }

 private:
  // Must stay declared before dir_, whose initializer reads it; members are set in declaration
  // order. The constructor body then finds dir_ filled.
  base::testing::TempDir tmp_{"tolm-config-test"};
  std::string dir_ = tmp_.path().string();
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view text) {
  // Tests write into .tolm before a start has made it, so the parent directories are created here.
  // The temporary stream is closed at the end of its statement, so the text is in the file when
  // the function returns.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A listener on 127.0.0.1 at a free port, held open: that port is busy.
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the system picks a free port. getsockname then reads back which
    // one, in network byte order, and ntohs converts it.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

AgentConfigStruct completeConfig(const std::string& dataLocation) {
  AgentConfigStruct c;
  // The shared pairs go in before completion, which would otherwise generate two new ones on each
  // call.
  c.ControlPlanePrivateKey = controlPair().privateKey;
  c.ControlPlaneNodeId = controlPair().nodeId;
  c.DataPlanePrivateKey = dataPair().privateKey;
  c.DataPlaneNodeId = dataPair().nodeId;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a record.
  EXPECT_TRUE(applyDefaultValuesToMissingFields(c, dataLocation));
  // Has to follow completion, which takes 0 as absent and would put 4443 back, and 4001 for the
  // data port.
  c.ControlPlaneListenTcpPort1 = 0;  // no port checks on fixed ports
  c.DataPlaneListenTcpPort1 = 0;
  return c;
}

TEST(NodeClasses, Tables) {
  EXPECT_EQ(NodeClassKinds().size(), 5u);
  EXPECT_EQ(NodeClassKinds().at("consumer"), "User");
  EXPECT_EQ(NodeClassKinds().at("user"), "User");
  EXPECT_EQ(NodeClassKinds().at("provider"), "User");
  EXPECT_EQ(NodeClassKinds().at("storage"), "Tolm");
  EXPECT_EQ(NodeClassKinds().at("super"), "Tolm");
  EXPECT_TRUE(isTolmNodeClass("storage"));
  EXPECT_TRUE(isTolmNodeClass("super"));
  EXPECT_FALSE(isTolmNodeClass("user"));
  EXPECT_FALSE(isTolmNodeClass(AgentConfigStruct{}));
  // This table has its own order. NodeClassKinds() is a sorted map, and the refusal message for a
  // bad class lists the names alphabetically: consumer provider storage super user.
  std::vector<std::string_view> all(std::begin(AllNodeClasses), std::end(AllNodeClasses));
  EXPECT_THAT(all, ::testing::ElementsAre("consumer", "user", "provider", "storage", "super"));
}

TEST(Completion, FillsEveryFieldWithItsDefault) {
  AgentConfigStruct c;
  ASSERT_TRUE(applyDefaultValuesToMissingFields(c, "/home/x/.tolm"));
  EXPECT_EQ(c.Class, "user");
  EXPECT_EQ(c.ControlPlaneListenAddress, "0.0.0.0");
  EXPECT_EQ(c.ControlPlaneListenTcpPort1, 4443);
  EXPECT_EQ(c.DataPlaneListenAddress, "0.0.0.0");
  EXPECT_EQ(c.DataPlaneListenTcpPort1, 4001);
  EXPECT_EQ(c.PeerSelectionTimeout, 2);
  EXPECT_EQ(c.LogLevel, "INFO");
  EXPECT_EQ(c.LogRotationSize, 20);
  EXPECT_EQ(c.LogRotationDays, 1);
  EXPECT_EQ(c.DataLocation, "/home/x/.tolm");
  EXPECT_EQ(c.ForceLimitedConnectivity, false);
  EXPECT_EQ(c.EnableDataRepair, false);
  EXPECT_EQ(c.TolmNetLogLevel, "INFO");
  EXPECT_EQ(c.ProfilingToken, "");
  // Fresh key pairs whose node ids are the peer ids of the keys.
  ASSERT_TRUE(c.ControlPlanePrivateKey && c.ControlPlaneNodeId && c.DataPlanePrivateKey && c.DataPlaneNodeId);
  KeyStep step;
  // The id is derived again from the stored key text. value_or turns a failed derivation into an
  // empty text, which then shows as a mismatch instead of a bad access.
  EXPECT_EQ(controlPlaneNodeIdOf(*c.ControlPlanePrivateKey, step).value_or(""), *c.ControlPlaneNodeId);
  EXPECT_EQ(dataPlaneNodeIdOf(*c.DataPlanePrivateKey, step).value_or(""), *c.DataPlaneNodeId);
  EXPECT_NE(*c.ControlPlaneNodeId, *c.DataPlaneNodeId);
  EXPECT_THAT(*c.ControlPlaneNodeId, ::testing::StartsWith("Qm"));
  EXPECT_EQ(c.ControlPlanePrivateKey->size() % 4, 0u);  // padded standard Base64
}

TEST(Completion, KeepsPresentValuesAndHalfPairs) {
  AgentConfigStruct c;
  c.Class = "provider";
  c.ControlPlaneListenTcpPort1 = 0;  // 0 counts as absent
  c.DataPlaneListenTcpPort1 = 5001;
  c.ControlPlanePrivateKey = "only-a-key";  // left for validation to refuse
  c.DataPlanePrivateKey = dataPair().privateKey;
  c.DataPlaneNodeId = dataPair().nodeId;
  c.LogLevel = "debug";
  ASSERT_TRUE(applyDefaultValuesToMissingFields(c, "/d"));
  EXPECT_EQ(c.Class, "provider");
  EXPECT_EQ(c.ControlPlaneListenTcpPort1, 4443);
  EXPECT_EQ(c.DataPlaneListenTcpPort1, 5001);
  EXPECT_EQ(c.ControlPlanePrivateKey, "only-a-key");
  // Completion does not derive the missing half. Validation refuses such a record, so the user
  // hears of it instead of getting a new identity.
  EXPECT_FALSE(c.ControlPlaneNodeId);
  EXPECT_EQ(c.DataPlanePrivateKey, dataPair().privateKey);
  EXPECT_EQ(c.LogLevel, "debug");
}

TEST(Validation, RejectsBadValuesWithTheirMessages) {
  // Each case starts from a complete, valid record and breaks one rule. The full message is
  // compared, including the field names that tell the user what to mend.
  TempHome home;
  struct Case {
    std::function<void(AgentConfigStruct&)> edit;
    std::string error;
  };
  // A well-formed node id that belongs to neither shared pair, so the two mismatch cases fail on
  // the comparison and not on reading the id.
  const std::string other = generateControlPlanePrivKeyAndNodeId()->nodeId;
  // Numeric limits are tried one step outside: -1 and 65536 for ports, 0 and 604801 for the
  // timeout, 0 and 1000001 for the log size. The cases that put one plane's key into the other
  // plane's field use valid keys in the wrong form.
  const Case cases[] = {
      {[](auto& c) { c.Class = "tolm"; },
       "Invalid configuration value ('tolm') for field 'class', must be one of [consumer provider storage super user]"},
      {[](auto& c) { c.ControlPlaneListenAddress = "::1"; },
       "Invalid configuration value ('::1') for field controlplanelistenaddress supplied (Must be a valid IPv4 address)"},
      {[](auto& c) { c.ControlPlaneListenAddress = "localhost"; },
       "Invalid configuration value ('localhost') for field controlplanelistenaddress supplied (Must be a valid IPv4 "
       "address)"},
      {[](auto& c) { c.ControlPlaneListenTcpPort1 = 70000; },
       "Invalid configuration value ('70000') for field controlplanelistenTcpport1 supplied (Port must be in range "
       "[0-65535])"},
      {[](auto& c) { c.ControlPlaneListenTcpPort1 = -1; },
       "Invalid configuration value ('-1') for field controlplanelistenTcpport1 supplied (Port must be in range "
       "[0-65535])"},
      {[](auto& c) { c.ControlPlaneNodeId.reset(); },
       "Invalid configuration fields, 'controlplaneprivatekey' was supplied in config but not 'controlplanenodeid'. "
       "Add the corresponding 'controlplanenodeid' field or generate a new private key and node id pair"},
      {[](auto& c) { c.ControlPlanePrivateKey.reset(); },
       "Invalid configuration fields, 'controlplanenodeid' was supplied in config but not 'controlplaneprivatekey'. "
       "Add the corresponding 'controlplaneprivatekey' field or generate a new private key and node id pair"},
      {[](auto& c) { c.ControlPlanePrivateKey = "not base64!"; },
       "Invalid configuration, unable to load key from 'controlplaneprivatekey' field"},
      {[](auto& c) { c.ControlPlanePrivateKey = dataPair().privateKey; },  // a key record, not PKCS#1
       "Invalid configuration, unable to load key from 'controlplaneprivatekey' field"},
      {[&](auto& c) { c.ControlPlaneNodeId = other; },
       "Invalid configuration, controlplane private key and nodeid mismatch (generated ID using private key from "
       "config is different), use valid values for the 'controlplaneprivatekey' and 'controlplanenodeid' or "
       "regenerate the key and node id"},
      {[](auto& c) { c.DataPlaneListenAddress = "::1"; },
       "Invalid configuration value ('::1') for field dataplanelistenaddress supplied (Must be a valid IPv4 address)"},
      {[](auto& c) { c.DataPlaneListenTcpPort1 = 65536; },
       "Invalid configuration value ('65536') for field dataplanelistentcpport1 supplied (Port must be in range "
       "[0-65535])"},
      {[](auto& c) {
         c.ControlPlaneListenTcpPort1 = 4001;
         c.DataPlaneListenTcpPort1 = 4001;
         c.Class = "storage";  // no port check
       },
       "Invalid configuration values: field controlplanelistentcpport1 and dataplanelistentcpport1 cannot be equal "
       "('4001') when using the same listen addresses ('0.0.0.0') "},
      {[](auto& c) { c.DataPlaneNodeId.reset(); },
       "Invalid configuration fields, 'dataplaneprivatekey' was supplied in config but not 'dataplanenodeid'. Add the "
       "corresponding 'dataplanenodeid' field or generate a new private key and node id pair"},
      {[](auto& c) { c.DataPlanePrivateKey.reset(); },
       "Invalid configuration fields, 'dataplanenodeid' was supplied in config but not 'dataplaneprivatekey'. Add the "
       "corresponding 'dataplaneprivatekey' field or generate a new private key and node id pair"},
      {[](auto& c) { c.DataPlanePrivateKey = controlPair().privateKey; },  // PKCS#1, not a key record
       "Invalid configuration, unable to load key from 'dataplaneprivatekey' field"},
      {[&](auto& c) { c.DataPlaneNodeId = other; },
       "Invalid configuration, dataplane private key and nodeid mismatch (generated ID using private key from config "
       "is different), use valid values for the 'dataplaneprivatekey' and 'dataplanenodeid' or regenerate the key and "
       "node id"},
      {[](auto& c) { c.PeerSelectionTimeout = 0; },
       "Invalid configuration value ('0') for field 'peerselectiontimeout' supplied (Must be in range [1-604800])"},
      {[](auto& c) { c.PeerSelectionTimeout = 604801; },
       "Invalid configuration value ('604801') for field 'peerselectiontimeout' supplied (Must be in range "
       "[1-604800])"},
      {[](auto& c) { c.LogLevel = "fatal"; },
       "Invalid configuration value ('fatal') for field 'loglevel' supplied (must be of one [Debug Info Warn Error "
       "DPanic Panic], case insensitive)"},
      {[](auto& c) { c.LogRotationSize = 0; },
       "Invalid configuration value ('0') for field 'logrotationsize' supplied (Must be in range [1-1000000])"},
      {[](auto& c) { c.LogRotationSize = 1000001; },
       "Invalid configuration value ('1000001') for field 'logrotationsize' supplied (Must be in range [1-1000000])"},
      {[](auto& c) { c.LogRotationDays = 36526; },
       "Invalid configuration value ('36526') for field 'logrotationdays' supplied (Must be in range [1-36525])"},
      {[&](auto& c) { c.DataLocation = home.dir() + "/missing"; },
       "Path specified for Datalocation: '" + home.dir() + "/missing' does not exist: 'stat " + home.dir() +
           "/missing: no such file or directory'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Built anew for each case: validateFields takes the record by reference and may set ports in
    // it to 0. The data location is the temporary directory because validation requires that path
    // to exist.
    AgentConfigStruct config = completeConfig(home.dir());
    c.edit(config);
    auto result = validateFields(config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST(Validation, AcceptsEdgeValues) {
  TempHome home;
  const std::function<void(AgentConfigStruct&)> cases[] = {
      [](auto&) {},
      [](auto& c) { c.LogLevel = "debug"; },
      [](auto& c) { c.LogLevel = "DEBUG"; },
      [](auto& c) { c.LogLevel = "DPanic"; },
      [](auto& c) { c.ControlPlaneListenAddress = "::ffff:10.0.0.7"; },
      [](auto& c) {  // both ports 0 on the same address
        c.ControlPlaneListenTcpPort1 = 0;
        c.DataPlaneListenTcpPort1 = 0;
      },
      [](auto& c) { c.Class = "super"; },
      [](auto& c) {
        // The upper ends of the three ranges; one more in each is refused in the test above.
        c.PeerSelectionTimeout = 604800;
        c.LogRotationSize = 1000000;
        c.LogRotationDays = 36525;
      },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    AgentConfigStruct config = completeConfig(home.dir());
    cases[i](config);
    EXPECT_TRUE(validateFields(config));
  }
  // Absent fields are not checked: a file with only the class is valid.
  AgentConfigStruct onlyClass;
  onlyClass.Class = "user";
  EXPECT_TRUE(validateFields(onlyClass));
}

TEST(Validation, BusyPortBecomesZeroOnUserNodesOnly) {
  BusyPort busy;
  for (std::string nodeClass : {"user", "storage"}) {
    SCOPED_TRACE(nodeClass);
    AgentConfigStruct c;
    c.Class = nodeClass;
    c.ControlPlaneListenTcpPort1 = busy.port();
    // The data port has to differ from the control port and stay in range: 40000 gives 40001,
    // 65535 gives 65534. It may be in use itself, so only the control port is compared below.
    c.DataPlaneListenTcpPort1 = busy.port() == 65535 ? 65534 : busy.port() + 1;
    c.DataPlaneListenAddress = "127.0.0.1";
    // A busy port is not an error. On the user node it is replaced by 0, while the storage node
    // keeps the configured number because its ports are not tried.
    ASSERT_TRUE(validateFields(c));
    EXPECT_EQ(*c.ControlPlaneListenTcpPort1, nodeClass == "user" ? 0 : busy.port());
  }
  EXPECT_TRUE(checkPortAvailable(0));
  EXPECT_FALSE(checkPortAvailable(busy.port()));
}

TEST(Validation, NodeClassToken) {
  const std::string token(64, 'a');
  setenv("TOLM_NODE_CLASS_TOKEN", token.c_str(), 1);
  AgentConfigStruct storage;
  storage.Class = "storage";
  EXPECT_TRUE(validateTolmNodeClassIfNecessary(storage, token));
  // No token, one character short, the right length with other content, and one character too
  // long: the whole text has to match, not just a prefix.
  for (std::string bad : {std::string(), std::string(63, 'a'), std::string(64, 'b'), token + "a"}) {
    auto r = validateTolmNodeClassIfNecessary(storage, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid or missing token supplied (--token | -t) for this class of node (storage)");
  }
  AgentConfigStruct user;
  user.Class = "user";
  EXPECT_TRUE(validateTolmNodeClassIfNecessary(user, ""));
  // Without the setting no token is accepted.
  unsetenv("TOLM_NODE_CLASS_TOKEN");
  // The token that passed above is refused once there is nothing to compare it with; an unset
  // value does not turn the check off.
  EXPECT_FALSE(validateTolmNodeClassIfNecessary(storage, token));
}

TEST(Overrides, CopyOnlyTheOverridableFields) {
  AgentConfigStruct c = completeConfig("/d");
  const AgentConfigStruct before = c;
  AgentConfigStruct o;
  o.Class = "provider";
  o.LogLevel = "Warn";
  o.DataLocation = "/elsewhere";
  o.PeerSelectionTimeout = 9;
  // From here on come fields that overrides must not carry over. Their values differ from those of
  // the completed record, so a copy made by mistake would show in the comparisons with before.
  o.ControlPlanePrivateKey = "x";
  o.DataPlaneNodeId = "y";
  o.ForceLimitedConnectivity = true;
  o.EnableDataRepair = true;
  o.TolmNetLogLevel = "debug";
  o.ProfilingToken = "z";
  applyOverrideConfig(c, o);
  EXPECT_EQ(c.Class, "provider");
  EXPECT_EQ(c.LogLevel, "Warn");
  EXPECT_EQ(c.DataLocation, "/elsewhere");
  EXPECT_EQ(c.PeerSelectionTimeout, 9);
  EXPECT_EQ(c.ControlPlanePrivateKey, before.ControlPlanePrivateKey);
  EXPECT_EQ(c.DataPlaneNodeId, before.DataPlaneNodeId);
  EXPECT_EQ(c.ForceLimitedConnectivity, before.ForceLimitedConnectivity);
  EXPECT_EQ(c.EnableDataRepair, before.EnableDataRepair);
  EXPECT_EQ(c.TolmNetLogLevel, before.TolmNetLogLevel);
  EXPECT_EQ(c.ProfilingToken, before.ProfilingToken);
}

TEST(Yaml, WritesAllKeysInOrderAndReadsBack) {
  AgentConfigStruct c = completeConfig("/data dir");
  c.ControlPlaneListenTcpPort1 = 4443;
  // Empty is a value and differs from absent: it must come back as an empty text, not as null.
  c.ProfilingToken = "";
  c.TolmNetLogLevel = "123";  // a text that looks like a number stays a text
  std::string text = serializeConfigYaml(c);
  size_t at = 0;
  for (auto key : kConfigKeys) {
    // at is 0 only for the first key, which has no line break before it and must stand at position
    // 0; find is then made to fail and rfind decides. Later keys are searched from one past the
    // previous match, so a wrong order fails. The leading line break keeps "loglevel:" from
    // matching inside "tolmnetloglevel:".
    size_t found = text.find("\n" + std::string(key) + ":", at == 0 ? std::string::npos : at);
    if (at == 0) found = text.rfind(std::string(key) + ":", 0) == 0 ? 0 : std::string::npos;
    ASSERT_NE(found, std::string::npos) << key;
    at = found + 1;
  }
  AgentConfigStruct back;
  ASSERT_TRUE(parseConfigYaml(text, back));
  EXPECT_EQ(back, c);

  // Absent fields are written as null and read back as absent.
  AgentConfigStruct partial;
  partial.Class = "user";
  std::string partialText = serializeConfigYaml(partial);
  EXPECT_THAT(partialText, HasSubstr("controlplanenodeid: ~"));
  AgentConfigStruct partialBack;
  ASSERT_TRUE(parseConfigYaml(partialText, partialBack));
  EXPECT_EQ(partialBack, partial);
}

TEST(Yaml, TextsReadBackUnchanged) {
  // Chiefly texts that YAML would read as something else, or not at all, when written without
  // quotes: truth values, null, numbers, indicators, blanks at the edges and control characters.
  for (std::string text : {"yes", "No", "null", "~", "", "  lead", "trail ", "a: b", "#c", "x #y", "'q'", "\"dq\"",
                           "1e3", "0x1F", "-", "[a]", "{b}", "*alias", "&anchor", "!tag", "%pct", "@at", "`tick`",
                           "line\nbreak", "tab\there", "caf\xc3\xa9", ".inf", "-.5", "+1", "cr\r", "crs\r\r\r",
                           "\rlead", "del\x7f"}) {
    SCOPED_TRACE(text);
    AgentConfigStruct c;
    // The value is tried in the middle of the file and, as profilingtoken is the last key, at its
    // very end, where trailing line breaks are easily lost.
    c.DataLocation = text;
    c.ProfilingToken = text;
    AgentConfigStruct back;
    ASSERT_TRUE(parseConfigYaml(serializeConfigYaml(c), back));
    EXPECT_EQ(back.DataLocation, text);
    EXPECT_EQ(back.ProfilingToken, text);
  }
}

TEST(Yaml, ReadingRules) {
  AgentConfigStruct c;
  c.LogLevel = "kept";
  // The second key differs only in its capital. A reader that ignored case could end with "user",
  // the later value.
  ASSERT_TRUE(parseConfigYaml("class: super\nClass: user\nunknown: 5\ncontrolplanelistentcpport1: 4444\n", c));
  EXPECT_EQ(c.Class, "super");  // keys match exactly; unknown keys are ignored
  EXPECT_EQ(c.ControlPlaneListenTcpPort1, 4444);
  EXPECT_EQ(c.LogLevel, "kept");  // missing from the text: left as it was
  AgentConfigStruct empty;
  EXPECT_TRUE(parseConfigYaml("", empty));
  // Besides wrong shapes and types there are texts with stray bytes. The literal "a\xdd" "b\n" is
  // split because b is a hex digit and would be taken into the escape; \xc0\xaf is an overlong
  // form of "/" and not valid UTF-8.
  for (std::string_view bad : {"- a\n- b\n", "controlplanelistentcpport1: abc\n", "class: [a, b]\n",
                               "forcelimitedconnectivity: maybe\n", "class: {a: b}\n", "class: [\n",
                               // texts that are not UTF-8 could not be written back as read
                               "datalocation: a\xdd" "b\n", "dataplaneprivatekey: \"\\x02\xdd\"\n",
                               "profilingtoken: \xc0\xaf\n"}) {
    SCOPED_TRACE(bad);
    AgentConfigStruct x;
    EXPECT_FALSE(parseConfigYaml(bad, x));
  }
}

TEST(Yaml, TolmConfig) {
  auto parsed = parseTolmConfigYaml(
      "controlplanesupernodes:\n  - /ip4/1.2.3.4/tcp/4443/p2p/QmA\ndataplanesupernodes: [/ip4/1.2.3.4/tcp/4001/p2p/QmB]\n"
      "dataplaneswarmkey: \"/key/swarm/psk/1.0.0/\\n/base16/\\nabcd\"\n");
  ASSERT_TRUE(parsed);
  EXPECT_THAT(parsed->ControlPlaneSuperNodes, ::testing::ElementsAre("/ip4/1.2.3.4/tcp/4443/p2p/QmA"));
  EXPECT_THAT(parsed->DataPlaneSuperNodes, ::testing::ElementsAre("/ip4/1.2.3.4/tcp/4001/p2p/QmB"));
  // The YAML text holds a backslash and n inside double quotes, which the parser turns into real
  // line breaks. A key from GenerateLibP2pSwarmKey, put into the file this way, gets its three
  // lines.
  EXPECT_EQ(parsed->DataPlaneSwarmKey, "/key/swarm/psk/1.0.0/\n/base16/\nabcd");
  EXPECT_FALSE(parseTolmConfigYaml("controlplanesupernodes: 5\n"));
}

TEST(Mask, HidesSecretValuesOnly) {
  AgentConfigStruct c = completeConfig("/d");
  // The token must not be empty here, because HasSubstr finds an empty text in anything and the
  // check below would fail.
  c.ProfilingToken = std::string(64, 'f');
  std::string text = serializeConfigYaml(c);
  std::string masked = maskSecrets(text);
  EXPECT_THAT(masked, ::testing::Not(HasSubstr(*c.ControlPlanePrivateKey)));
  EXPECT_THAT(masked, ::testing::Not(HasSubstr(*c.DataPlanePrivateKey)));
  EXPECT_THAT(masked, ::testing::Not(HasSubstr(*c.ProfilingToken)));
  EXPECT_THAT(masked, HasSubstr("controlplaneprivatekey: \"********\"\n"));
  EXPECT_THAT(masked, HasSubstr("profilingtoken: \"********\"\n"));
  EXPECT_THAT(masked, HasSubstr("controlplanenodeid: " + *c.ControlPlaneNodeId + "\n"));

  // Values written over several lines, or in a flow mapping, are hidden too.
  EXPECT_EQ(maskSecrets("class: user\ndataplaneprivatekey: |\n  secretline1\n\n  secretline2\nloglevel: INFO\n"),
            "class: user\ndataplaneprivatekey: \"********\"\n\nloglevel: INFO\n");
  // Here only the absence of the secret is checked, not the layout that remains.
  EXPECT_THAT(maskSecrets("{class: user, profilingtoken: topsecretvalue}"), ::testing::Not(HasSubstr("topsecret")));
}

TEST(Files, StartUpLoadCompletesWritesAndKeepsConfiguredPorts) {
  TempHome home;
  // First start: no file.
  ASSERT_TRUE(loadValidateFillSave("", std::nullopt, false));
  struct stat st {};
  ASSERT_EQ(stat(home.configPath().c_str(), &st), 0);
  // Owner only, because the file holds private keys. The mask 0777 removes the file type bits from
  // st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  AgentConfigStruct stored;
  ASSERT_TRUE(parseConfigYaml(readFile(home.configPath()), stored));
  EXPECT_EQ(stored.Class, "user");
  EXPECT_EQ(stored.DataLocation, home.tolmPath());
  EXPECT_EQ(stored.ProfilingToken, "");
  EXPECT_EQ(stat(home.tolmPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A busy port is 0 for the run; the file keeps the configured port. A wider mode is narrowed.
  BusyPort busy;
  stored.ControlPlaneListenTcpPort1 = busy.port();
  ASSERT_TRUE(WriteConfigFile(home.configPath(), stored));
  chmod(home.configPath().c_str(), 0644);
  ASSERT_TRUE(loadValidateFillSave("", std::nullopt, false));
  // The run record and the file differ here: the run uses 0, the file still has the configured
  // number, so a later start can try it again.
  EXPECT_EQ(AgentConfig().ControlPlaneListenTcpPort1, 0);
  AgentConfigStruct again;
  ASSERT_TRUE(parseConfigYaml(readFile(home.configPath()), again));
  EXPECT_EQ(again, stored);
  ASSERT_EQ(stat(home.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, OverridesReachTheFileOnlyWithSave) {
  TempHome home;
  ASSERT_TRUE(loadValidateFillSave("", std::nullopt, false));
  AgentConfigStruct o;
  o.Class = "provider";
  ASSERT_TRUE(loadValidateFillSave("", o, false));
  EXPECT_EQ(AgentConfig().Class, "provider");
  AgentConfigStruct stored;
  ASSERT_TRUE(parseConfigYaml(readFile(home.configPath()), stored));
  EXPECT_EQ(stored.Class, "user");

  ASSERT_TRUE(loadValidateFillSave("", o, true));
  // Cleared first, as parsing leaves fields untouched whose keys are missing; an old value could
  // hide a key that was not written.
  stored = {};
  ASSERT_TRUE(parseConfigYaml(readFile(home.configPath()), stored));
  EXPECT_EQ(stored.Class, "provider");

  // An override that breaks a rule fails the start and leaves the file alone.
  AgentConfigStruct bad;
  bad.LogLevel = "fatal";
  const std::string before = readFile(home.configPath());
  EXPECT_FALSE(loadValidateFillSave("", bad, false));
  EXPECT_EQ(readFile(home.configPath()), before);
}

TEST(Files, StartUpFailures) {
  TempHome home;
  // Completion leaves the lone key as it is and validation then refuses it, so the start fails
  // instead of making a second identity.
  writeFile(home.configPath(), "controlplaneprivatekey: abc\n");
  auto r = loadValidateFillSave("", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("'controlplaneprivatekey' was supplied in config but not"));

  writeFile(home.configPath(), "class: [\n");
  EXPECT_FALSE(loadValidateFillSave("", std::nullopt, false));

  // A storage node without its token: the file is written, then the start fails.
  unsetenv("TOLM_NODE_CLASS_TOKEN");
  writeFile(home.configPath(), "class: storage\n");
  // Completion and writing come before the token check, so the new key pair is already in the
  // file, and a later start with the right token can go on with the same node id.
  r = loadValidateFillSave("", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid or missing token supplied (--token | -t) for this class of node (storage)");
  EXPECT_THAT(readFile(home.configPath()), HasSubstr("controlplanenodeid: Qm"));
}

TEST(Files, DeletesStaleRepositoryFiles) {
  TempHome home;
  std::string data = home.dir() + "/data";
  std::filesystem::create_directories(data + "/storage/ipfs");
  // Files that a start removes from the data location, and one neighbour, keep, that has to
  // survive and shows that the directory is not emptied as a whole.
  for (auto name : {"/storage/ipfs/repo.lock", "/storage/ipfs/config", "/storage/ipfs/datastore_spec",
                    "/storage/ipfs/swarm.key", "/BookFile", "/storage/ipfs/keep"}) {
    writeFile(data + name, "x");
  }
  AgentConfigStruct o;
  o.DataLocation = data;
  ASSERT_TRUE(loadValidateFillSave("", o, true));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.is_regular_file()) left.push_back(e.path().filename());
  }
  // Directory iteration has no fixed order; comparing as a list works because a single name is
  // expected.
  EXPECT_THAT(left, ::testing::ElementsAre("keep"));
}

TEST(Files, TolmHomeSettingMovesTheHomeDirectory) {
  TempHome home;
  setenv("TOLM_HOME", (home.dir() + "/elsewhere").c_str(), 1);
  ASSERT_TRUE(ensureTolmPath());
  // TOLM_HOME is taken as the directory itself, while HOME gets /.tolm appended.
  EXPECT_EQ(TolmPath(), home.dir() + "/elsewhere");
  unsetenv("TOLM_HOME");
  ASSERT_TRUE(SetTolmPathVariable());
  EXPECT_EQ(TolmPath(), home.tolmPath());
}

TEST(Files, ConfigInitWritesValidatedDefaultsWithOverrides) {
  TempHome home;
  AgentConfigStruct o;
  o.Class = "storage";
  o.LogLevel = "debug";
  ASSERT_TRUE(generateNewConfigurationAndSaveIt(o));
  AgentConfigStruct stored;
  ASSERT_TRUE(parseConfigYaml(readFile(home.configPath()), stored));
  EXPECT_EQ(stored.Class, "storage");
  EXPECT_EQ(stored.LogLevel, "debug");
  // The storage class skips the port check, so 4443 is expected even when it is in use on the
  // machine; a user node could end with 0 here.
  EXPECT_EQ(stored.ControlPlaneListenTcpPort1, 4443);
  EXPECT_TRUE(validateFields(stored));
  EXPECT_TRUE(IsDebugLogLevel(stored));

  o.LogLevel = "loud";
  EXPECT_FALSE(generateNewConfigurationAndSaveIt(o));
}

TEST(Files, ClearAndReadText) {
  TempHome home;
  EXPECT_FALSE(Clear());  // a missing file is an error
  ASSERT_TRUE(loadValidateFillSave("", std::nullopt, false));
  std::string path;
  // Also reports through path where it read from. The text is the file's own, with the keys
  // unmasked.
  auto text = GetConfigAsString(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(path, home.configPath());
  EXPECT_EQ(*text, readFile(home.configPath()));
  ASSERT_TRUE(Clear());
  EXPECT_FALSE(std::filesystem::exists(home.configPath()));
  EXPECT_FALSE(GetConfigAsString(path));
}

TEST(Files, TolmConfigFile) {
  TempHome home;
  ASSERT_TRUE(ensureTolmPath());
  // Unlike config.yaml, this file is not created when absent; the agent only reads it.
  EXPECT_FALSE(loadTolmConfigFile());  // missing
  writeFile(home.tolmPath() + "/tolmconfig.yaml", "dataplaneswarmkey: k\ncontrolplanesupernodes: [a]\n");
  ASSERT_TRUE(loadTolmConfigFile());
  EXPECT_EQ(TolmAgentConfig().DataPlaneSwarmKey, "k");
  EXPECT_THAT(TolmAgentConfig().ControlPlaneSuperNodes, ::testing::ElementsAre("a"));
}

// A file that is not YAML is refused with its path in the error, which is what the process ends
// with: the person at the console learns which file to mend.
TEST(Files, YamlSyntaxErrorNamesTheFile) {
  TempHome home;
  ASSERT_TRUE(ensureTolmPath());
  // An unclosed list, a mapping where none may start and an unclosed quote fail in the parser
  // itself, before the type checks. Both loaders get the same text, and each has to put its own
  // path first.
  for (const char* text : {"class: [user\n", "class: user\n  bad: indentation: here\n", "\"unclosed: x\n"}) {
    SCOPED_TRACE(text);
    writeFile(home.configPath(), text);
    AgentConfigStruct into;
    auto loaded = loadConfigFile(home.configPath(), into);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().text(), ::testing::StartsWith(home.configPath() + ": "));
    writeFile(home.tolmPath() + "/tolmconfig.yaml", text);
    auto tolm = loadTolmConfigFile();
    ASSERT_FALSE(tolm);
    EXPECT_THAT(tolm.error().text(), ::testing::StartsWith(home.tolmPath() + "/tolmconfig.yaml: "));
  }
}

TEST(Addresses, SwarmKeyAndMultiaddresses) {
  auto key = GenerateLibP2pSwarmKey();
  ASSERT_TRUE(key);
  // 33 characters of header and 64 hex digits for 32 bytes. The next lines check the backslash
  // form of the header and that only hex digits follow it.
  EXPECT_EQ(key->size(), 97u);
  EXPECT_EQ(key->substr(0, 33), "/key/swarm/psk/1.0.0/\\n/base16/\\n");
  EXPECT_EQ(key->find('\n'), std::string::npos);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef", 33), std::string::npos);
  EXPECT_NE(*key, *GenerateLibP2pSwarmKey());

  EXPECT_EQ(GenerateP2pMultiAddr("ip4", "10.0.0.7", "tcp", 4001, "", "QmX"), "/ip4/10.0.0.7/tcp/4001/p2p/QmX");
  EXPECT_EQ(GenerateP2pMultiAddr("ip4", "10.0.0.7", "udp", 4001, "quic", "QmX"),
            "/ip4/10.0.0.7/udp/4001/quic/p2p/QmX");

  struct Case {
    std::string host, protocol, address;
  };
  // Names keep their letter case and final dot; only the mapped IPv6 form is rewritten, to its
  // dotted IPv4 address.
  for (const Case& c : {Case{"10.0.0.7", "ip4", "10.0.0.7"}, Case{"::ffff:10.0.0.7", "ip4", "10.0.0.7"},
                        Case{"::1", "ip6", "::1"}, Case{"node.example.com", "dns4", "node.example.com"},
                        Case{"Node-1.Example.com.", "dns4", "Node-1.Example.com."}, Case{"localhost", "dns4", "localhost"},
                        Case{"_srv.example.com", "dns4", "_srv.example.com"}, Case{"1.example.c0m", "dns4", "1.example.c0m"}}) {
    auto h = multiaddrHostOf(c.host);
    ASSERT_TRUE(h) << c.host << ": " << h.error().text();
    EXPECT_EQ(h->protocol, c.protocol) << c.host;
    EXPECT_EQ(h->address, c.address) << c.host;
    // What the commands print from it is a valid multiaddress that keeps the host.
    const std::string text = GenerateP2pMultiAddr(h->protocol, h->address, "tcp", 4443, "", controlPair().nodeId);
    // Parsing and printing again must give the same text, which shows that the host did not
    // disturb the structure around it.
    auto parsed = mf::Multiaddr::parse(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->toString(), text);
  }

  // Neither an IP address nor a domain name: refused, naming the host.
  for (const std::string& host :
       {std::string(), std::string("/x/../y"), std::string("a/b"), std::string("node example.com"), std::string(" node"),
        std::string("node\t1"), std::string("node\n"), std::string("no\x01" "de"), std::string("10.0.0.7\0x", 10),
        std::string("."), std::string("a..b"), std::string("-a.example"), std::string("a-.example"),
        std::string(64, 'a') + ".example", std::string("10.0.0.256"), std::string("1.2.3"), std::string("[::1]"),
        std::string("fe80::1%eth0"), std::string("n\xc3\xb6" "de.example"), std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd')}) {
    // The host with a NUL is built with its length, 10, since otherwise the text would end at the
    // NUL and be the valid 10.0.0.7. The long name has four labels of 63 and three dots, 255
    // characters, above the limit of 253 although each label is allowed.
    auto h = multiaddrHostOf(host);
    ASSERT_FALSE(h) << host;
    EXPECT_THAT(h.error().text(), ::testing::HasSubstr("neither an IP address nor a valid domain name")) << host;
  }
  EXPECT_EQ(multiaddrHostOf("/x/../y").error().text(),
            "The host \"/x/../y\" is neither an IP address nor a valid domain name");
  EXPECT_EQ(multiaddrHostOf("").error().text(), "The host \"\" is neither an IP address nor a valid domain name");
}

TEST(Addresses, PeerAddressRecords) {
  const std::string a = "/ip4/10.0.0.7/tcp/4001/p2p/" + controlPair().nodeId;
  const std::string b = "/ip4/10.0.0.8/tcp/4001/p2p/" + controlPair().nodeId;
  auto list = AddrInfoSliceFromMaddrStringSlice({a, b});
  ASSERT_FALSE(list.error);
  ASSERT_EQ(list.infos.size(), 2u);  // the same peer twice: not merged
  EXPECT_EQ(list.infos[0].ID.toBase58(), controlPair().nodeId);
  ASSERT_EQ(list.infos[0].Addrs.size(), 1u);
  EXPECT_EQ(list.infos[0].Addrs[0].toString(), "/ip4/10.0.0.7/tcp/4001");
  EXPECT_TRUE(AddrInfoSliceFromMaddrStringSlice({}).infos.empty());

  // The bad text stands between two good ones: the record made before it is kept, and the text
  // after it is not reached.
  auto bad = AddrInfoSliceFromMaddrStringSlice({a, "/ip4/nonsense", b});
  ASSERT_TRUE(bad.error);
  EXPECT_THAT(bad.error->text(), ::testing::StartsWith("Unable to construct multiaddr object from string /ip4/nonsense, error: "));
  EXPECT_EQ(bad.infos.size(), 1u);
  auto noPeer = AddrInfoSliceFromMaddrStringSlice({"/ip4/10.0.0.7/tcp/4001"});
  ASSERT_TRUE(noPeer.error);
  EXPECT_EQ(noPeer.error->text(), "Unable to generate AddrInfo from mAddr string");

  // The second text has no peer id and is still accepted, as this function only parses. The third
  // fails, so two addresses come with the error.
  auto maddrs = StringSliceToMaddrSlice({a, "/ip4/10.0.0.9/tcp/1", "bad", b});
  ASSERT_TRUE(maddrs.error);
  EXPECT_EQ(maddrs.addrs.size(), 2u);
  EXPECT_FALSE(StringSliceToMaddrSlice({a, b}).error);
}

}  // namespace
}  // namespace tolm::config
