/*
 * Checks the three forms of the metrics messages against fixed expected output and by reading the
 * result back. Two sample builders supply the messages, and the speed test sample is also nested
 * in the larger snapshot, so a change to it affects several expectations at once. Binary output is
 * compared as hexadecimal text, JSON as its exact dump. The remaining cases feed malformed or
 * mistyped input and look for the field or type name in the error.
 */
#include "src/tolmtypes/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/tolmtypes/dag_codec.h"

namespace tolm::tolmtypes {
namespace {

using ::testing::HasSubstr;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps bytes from 0x80 up positive; a signed char would shift to a
  // negative index into the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // Each pair is parsed in base 16, so "a8" gives the byte 168. stoi throws on a pair that does
  // not start with a hexadecimal digit, and an unpaired last digit is ignored.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// The field values are tied to the fixed vectors and the JSON text below; changing one means
// updating those too.
TolmAgentSpeedTestResult sampleSpeedTest() {
  TolmAgentSpeedTestResult r;
  r.set_timestamp(1700000000000);
  r.set_client_ip("1.2.3.4");
  r.set_latency(12);
  r.set_download_speed(100.5);
  return r;
}

// A snapshot touching every kind of field: nested parts, a repeated text, an int32, a negative
// int64 (plain varint, no zig-zag), high field numbers, a zero double left out.
TolmAgentMetrics sampleMetrics() {
  TolmAgentMetrics m;
  m.set_timestamp(8);
  // Calling a mutable accessor is what makes the sub-message present in the output.
  auto* host = m.mutable_host_system_metrics();
  host->set_timestamp(5);
  host->set_hostname("h");
  host->set_cpu_total(4);
  host->set_cpu_load_1(0.5);
  // Set on purpose although it is zero: the expected outputs must not contain it.
  host->set_memory_usage(0);
  *host->mutable_latest_speed_test_result() = sampleSpeedTest();
  host->set_cpu_average_cache_size(640);
  host->add_cpu_flags("fpu");
  host->add_cpu_flags("sse");
  auto* app = m.mutable_application_metrics();
  app->set_timestamp(6);
  // The generated setter has a trailing underscore because class is a C++ keyword; the proto name,
  // and so the JSON key, is plain "class".
  app->set_class_("super");
  app->set_claimed_contributed_space(10);
  auto* rm = app->mutable_resource_manager_metrics();
  rm->set_timestamp(7);
  // A negative int64 takes ten bytes as a plain varint, so this also covers the longest varint
  // form.
  rm->set_control_plane_system_stats_memory_stats_curr_memory(-1);
  rm->set_data_plane_transient_stats_memory_stats_curr_memory(3);
  app->set_cid_to_pin_dequeue_count(2);
  return m;
}

// Expected encodings of the samples. They pin the wire format, so a mismatch means that stored or
// exchanged records would change, not merely that the test is out of date.
constexpr std::string_view kSpeedTestHex = "0880d095ffbc311207312e322e332e34700c91010000000000205940";
constexpr std::string_view kMetricsHex =
    "0808123e0805120168280431000000000000e03f7a1c0880d095ffbc311207312e322e332e34700c9101000000000020"
    "5940880180059201036670759201037373651a2108061a057375706572480aea0110080768ffffffffffffffffff0188"
    "0303800202";
constexpr std::string_view kNodesHex =
    "080912061001280130021a120a0475736572103c2203516d313a03322e351a090a0773746f72616765";

TEST(MetricsMessages, BinaryFormMatchesFixedVectors) {
  TolmNetworkNodes nodes;
  nodes.set_timestamp(9);
  nodes.mutable_statistics()->set_storage(1);
  nodes.mutable_statistics()->set_user(1);
  nodes.mutable_statistics()->set_total(2);
  auto* a = nodes.add_nodes();
  a->set_class_("user");
  a->set_uptime(60);
  a->set_control_plane_node_id("Qm1");
  a->set_longitude("2.5");
  // The second node sets a single field, so the repeated sub-message is tested with a nearly empty
  // element too.
  nodes.add_nodes()->set_class_("storage");

  struct Case {
    // A base-class pointer lets one loop handle three message types; the messages are locals that
    // outlive the loop.
    const google::protobuf::Message* message;
    std::string_view hex;
  };
  const TolmAgentSpeedTestResult speed = sampleSpeedTest();
  const TolmAgentMetrics metrics = sampleMetrics();
  for (const Case& c : {Case{&speed, kSpeedTestHex}, Case{&metrics, kMetricsHex}, Case{&nodes, kNodesHex}}) {
    SCOPED_TRACE(c.message->GetTypeName());
    auto bytes = encodeMetricsMessage(*c.message);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(hex(*bytes), c.hex);
    // New makes an empty message of the same concrete type, which the decoder needs to find the
    // right fields.
    std::unique_ptr<google::protobuf::Message> back(c.message->New());
    ASSERT_TRUE(decodeMetricsMessage(*bytes, *back));
    EXPECT_EQ(back->SerializeAsString(), c.message->SerializeAsString());
  }
}

TEST(MetricsMessages, BinaryReaderSkipsUnknownFieldsAndRefusesBadBytes) {
  TolmAgentSpeedTestResult r;
  // Field 21 (unknown, varint 1) then client_ip "a".
  ASSERT_TRUE(decodeMetricsMessage(unhex("a80101120161"), r));
  EXPECT_EQ(r.client_ip(), "a");

  const std::string_view bad[] = {
      "1205616263",  // text longer than the bytes left
      "1201ff",      // text that is not UTF-8
      "08ffffffff",  // varint cut short
  };
  for (auto b : bad) {
    SCOPED_TRACE(b);
    TolmAgentSpeedTestResult out;
    // Preset to a nonzero value so that the final check for 0 shows that a failed decode wipes old
    // content.
    out.set_latency(3);
    auto decoded = decodeMetricsMessage(unhex(b), out);
    ASSERT_FALSE(decoded);
    EXPECT_THAT(decoded.error().text(), HasSubstr("agentmetrics.TolmAgentSpeedTestResult"));
    EXPECT_EQ(out.latency(), 0);
  }

  TolmAgentSpeedTestResult invalid;
  // The bytes 0xff and 0xfe never occur in UTF-8, so encoding has to fail and name this field.
  invalid.set_client_isp(std::string("\xff\xfe", 2));
  auto encoded = encodeMetricsMessage(invalid);
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error().is(ErrInvalidUtf8));
  EXPECT_THAT(encoded.error().text(), HasSubstr("client_isp"));
}

TEST(MetricsMessages, JsonFormUsesProtoNamesLeavesZerosOutAndKeepsNumbers) {
  const auto j = metricsToJson(sampleMetrics());
  // Comparing the whole dump also checks the key order, which a comparison of parsed objects might
  // miss.
  EXPECT_EQ(j.dump(),
            R"({"timestamp":8,"host_system_metrics":{"timestamp":5,"hostname":"h","cpu_total":4,"cpu_load_1":0.5,)"
            R"("latest_speed_test_result":{"timestamp":1700000000000,"client_ip":"1.2.3.4","latency":12,)"
            R"("download_speed":100.5},"cpu_average_cache_size":640,"cpu_flags":["fpu","sse"]},)"
            R"("application_metrics":{"timestamp":6,"class":"super","claimed_contributed_space":10,)"
            R"("resource_manager_metrics":{"timestamp":7,"control_plane_system_stats_memory_stats_curr_memory":-1,)"
            R"("data_plane_transient_stats_memory_stats_curr_memory":3},"cid_to_pin_dequeue_count":2}})");

  TolmAgentMetrics back;
  ASSERT_TRUE(metricsFromJson(j, back));
  EXPECT_EQ(back.SerializeAsString(), sampleMetrics().SerializeAsString());

  // A message with nothing set is an empty object; a negative zero is left out like a zero.
  TolmAgentHostSystemMetrics empty;
  empty.set_memory_usage(-0.0);
  EXPECT_EQ(metricsToJson(empty).dump(), "{}");
}

TEST(MetricsMessages, JsonReaderIsLenientWithKeysAndStrictWithTypes) {
  TolmAgentApplicationMetrics app;
  // One object covers the lenient rules: an unknown key with an array value, a null, a whole
  // number in exponent form, and the largest uint64, which does not fit a signed integer.
  auto ok = metricsFromJson(nlohmann::json::parse(R"({"unknown":[1],"version":"1.19.2","uptime":null,
      "claimed_contributed_space":1e3,"total_data_location_directory_space":18446744073709551615})"),
                            app);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(app.version(), "1.19.2");
  EXPECT_EQ(app.claimed_contributed_space(), 1000u);
  EXPECT_EQ(app.total_data_location_directory_space(), 18446744073709551615u);

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The first four break a scalar's type or range, the last two give an array where an object is
  // required, once nested and once at the top.
  const Case cases[] = {
      {R"({"version":3})", "TolmAgentApplicationMetrics.version: expected a text"},
      {R"({"uptime":"3"})", "uptime: expected an integer"},
      {R"({"uptime":1.5})", "uptime: expected an integer"},
      {R"({"claimed_contributed_space":-1})", "claimed_contributed_space: expected a non-negative integer"},
      {R"({"resource_manager_metrics":[]})", "expected an object"},
      {R"([])", "expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Reusing `app` is fine because metricsFromJson clears it before reading.
    auto r = metricsFromJson(nlohmann::json::parse(c.json), app);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
  TolmAgentHostSystemMetrics host;
  // 2147483648 is one more than an int32 holds, so it must be refused rather than wrapped to a
  // negative number.
  auto r = metricsFromJson(nlohmann::json::parse(R"({"cpu_average_cache_size":2147483648})"), host);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("cpu_average_cache_size: expected an integer in range"));
  r = metricsFromJson(nlohmann::json::parse(R"({"cpu_flags":"fpu"})"), host);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("cpu_flags: expected an array"));
}

TEST(MetricsMessages, MsgpackFormIsAMapOfProtoNames) {
  base::msgpack::Writer w;
  writeMetricsMsgpack(w, sampleSpeedTest());
  // map of 4: "timestamp" uint64, "client_ip" str, "latency" 12, "download_speed" float64.
  EXPECT_EQ(hex(std::string(w.bytes().begin(), w.bytes().end())),
            "84a974696d657374616d70cf0000018bcfe56800a9636c69656e745f6970a7312e322e332e34a76c6174656e63790c"
            "ae646f776e6c6f61645f7370656564cb4059200000000000");

  base::msgpack::Writer full;
  // The larger sample goes through the reader as well, covering nested maps, arrays and a negative
  // integer in both directions.
  writeMetricsMsgpack(full, sampleMetrics());
  base::msgpack::Reader reader(full.bytes());
  auto value = reader.readValue();
  ASSERT_TRUE(value);
  TolmAgentMetrics back;
  ASSERT_TRUE(metricsFromMsgpack(*value, back));
  EXPECT_EQ(back.SerializeAsString(), sampleMetrics().SerializeAsString());

  TolmAgentSpeedTestResult r;
  // Text is not parsed as a number: "12" is refused for an integer field even though its digits
  // would fit.
  auto bad = metricsFromMsgpack(base::msgpack::Value(base::msgpack::Value::Map{{"latency", "12"}}), r);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("latency: expected an integer"));
  // An integer at the top level fails, since a message must be a map.
  EXPECT_FALSE(metricsFromMsgpack(base::msgpack::Value(int64_t{1}), r));
}

}  // namespace
}  // namespace tolm::tolmtypes
