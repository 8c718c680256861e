/*
 * Tests the events client and its Event union against a fake server and against exact JSON text.
 * Event keeps raw JSON bytes: the From methods encode a member type into it, the As methods decode
 * the stored bytes into the type asked for, and MergeTestEvent combines stored and new members.
 * The fixture tests send events to FakeEvents and inspect the body that arrived, while the
 * EventUnion tests need no server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "src/api/tolmevents/api.h"
#include "src/api/tolmevents/api_testing.h"
#include "tests/fakes/events/events.h"
#include "tests/fakes/service/operation_checks.h"

namespace tolm::tolmevents {
namespace {

using ::testing::HasSubstr;

// SetUp starts the fake first because the client is built from its base URL. A failed ASSERT there
// keeps the test body from running with an empty client. The client is declared after the fake, so
// it is destroyed before it.
class EventsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    auto c = NewClientWithResponses(fake.baseUrl());
    ASSERT_TRUE(c);
    client.emplace(std::move(*c));
  }
  fakes::FakeEvents fake;
  std::optional<ClientWithResponses> client;
  base::Context ctx = base::Context::background();
};

TEST_F(EventsClient, TheOperationSendsItsRequestAndNeverDecodes) {
  // Without the count, an empty case table would pass the loop below unnoticed.
  ASSERT_EQ(testing::operationCases().size(), 1u);
  for (const auto& c : testing::operationCases()) fakes::checkOperationCase(c, *client, fake, "");
}

TEST_F(EventsClient, PostsStoredBytesCompactedAndNothingStoredAsNull) {
  Event e;
  // 1.50 must arrive with its trailing zero, which reading it into a double would lose; only the
  // whitespace between tokens goes.
  ASSERT_TRUE(e.UnmarshalJSON(" { \"type\" : \"heartbeat\" , \"n\" : 1.50, \"a\" : [ 1 , 2 ] } "));
  auto r = client->PostLogWithResponse(ctx, {e});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode(), 200);
  EXPECT_EQ(fake.last()->body, R"([{"type":"heartbeat","n":1.50,"a":[1,2]}])");
  EXPECT_EQ(fake.last()->headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  ASSERT_EQ(fake.events().size(), 1u);

  ASSERT_TRUE(client->PostLogWithResponse(ctx, {Event{}}));
  EXPECT_EQ(fake.last()->body, "[null]");
  EXPECT_EQ(*Event{}.MarshalJSON(), "null");

  // Bytes that are not JSON fail before anything is sent.
  fake.clearReceived();
  Event bad;
  // UnmarshalJSON only stores the bytes, so broken text is accepted here and MarshalJSON gives it
  // back; the error comes when the request body is encoded.
  ASSERT_TRUE(bad.UnmarshalJSON("{\"type\":"));
  EXPECT_EQ(*bad.MarshalJSON(), "{\"type\":");
  EXPECT_FALSE(client->PostLogWithResponse(ctx, {bad}));
  EXPECT_TRUE(fake.received().empty());

  // Every status, JSON or not, is an answer.
  for (auto [status, type] : {std::pair{202, "application/json"}, std::pair{500, "text/plain"}}) {
    // "whatever" is not JSON even under the JSON content type, so success here shows that the body
    // is passed on undecoded.
    fake.script("POST", "/log", fakes::CannedAnswer{status, type, "whatever", {}});
    auto a = client->PostLogWithResponse(ctx, {e});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->StatusCode(), status);
    EXPECT_EQ(a->Body, "whatever");
  }
}

TEST(EventUnion, ReadingAndWritingKeepsEveryElementsBytes) {
  std::vector<Event> events;
  ASSERT_TRUE(openapi::decodeJson(R"([ {"x": 1.50, "y" : "\u00e9"} , 7 , "s", null, [ 1e2 ] ])", events));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(*events[1].MarshalJSON(), "7");
  EXPECT_EQ(*openapi::encodeJson(events), R"([{"x":1.50,"y":"\u00e9"},7,"s",null,[1e2]])");
}

TEST(EventUnion, FixedVectorsOfTheMemberTypes) {
  TestEvent t{"storage", "agent", "1.2.3", std::nullopt, "amd64", "m-1", "linux", "test"};
  Event e;
  ASSERT_TRUE(e.FromTestEvent(t));
  EXPECT_EQ(*e.MarshalJSON(),
            R"({"tolm_class":"storage","tolm_source":"agent","tolm_source_version":"1.2.3","tolm_user_id":null,)"
            R"("host_cpu_arch":"amd64","host_machine_id":"m-1","host_os":"linux","type":"test"})");

  HeartbeatEvent h;
  h.TolmClass = "super";
  h.TolmConnectionStatus = "CONNECTED";
  h.TolmSource = "agent";
  h.TolmSourceVersion = "1.0.0";
  h.TolmUserContributedBytesCount = 1099511627776;
  h.TolmUserEffectiveContributedBytesCount = -1;
  h.TolmUserId = "u";
  h.HostCpuArch = "arm64";
  h.HostMachineId = "m";
  h.HostOs = "linux";
  h.Type = "heartbeat";
  // Doubles take exponent form from 1e21 upwards and below 1e-6: 1e21 becomes 1e+21 and 9.9e-7
  // stays so, while 0.000001 is written out. The set zero appears as tolm_chunks_fail_count, but
  // the three unset counts in Download are omitted.
  h.Upload = UploadDownloadMetrics{0.1, 1e21, 3, 0, 9};
  h.Download = UploadDownloadMetrics{9.9e-7, 0.000001, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(e.FromHeartbeatEvent(h));
  EXPECT_EQ(*e.MarshalJSON(),
            R"({"download":{"tolm_chunks_delay":9.9e-7,"tolm_chunks_efficiency_ratio":0.000001},)"
            R"("tolm_class":"super","tolm_connection_status":"CONNECTED","tolm_source":"agent",)"
            R"("tolm_source_version":"1.0.0","tolm_user_contributed_bytes_count":1099511627776,)"
            R"("tolm_user_effective_contributed_bytes_count":-1,"tolm_user_id":"u","host_cpu_arch":"arm64",)"
            R"("host_machine_id":"m","host_os":"linux","type":"heartbeat","upload":{"tolm_chunks_delay":0.1,)"
            R"("tolm_chunks_efficiency_ratio":1e+21,"tolm_chunks_efficiency_ratio_ok_count":3,)"
            R"("tolm_chunks_fail_count":0,"tolm_chunks_ok_count":9}})");

  ConnectionEvent c{};
  // Written with the shortest digits that restore the 32-bit value, so 0.1f gives 0.1; widened to
  // double first it would give 0.10000000149011612.
  c.HostCpuLoad1Avg = 0.1f;
  c.HostCpuLoad5Avg = 1.25e-7f;
  c.HostCpuLoad15Avg = 3.4e21f;
  c.TolmConnectionDelayMs = -5;
  ASSERT_TRUE(e.FromConnectionEvent(c));
  std::string text = *e.MarshalJSON();
  EXPECT_THAT(text, HasSubstr(R"("host_cpu_load15_avg":3.4e+21,"host_cpu_load1_avg":0.1,"host_cpu_load5_avg":1.25e-7)"));
  EXPECT_THAT(text, HasSubstr(R"("tolm_connection_delay_ms":-5)"));

  // Unset members differ here: the size is left out, the ratio is written as null. A size set to 0
  // below does appear.
  UploadFileEvent u{};
  ASSERT_TRUE(e.FromUploadFileEvent(u));
  EXPECT_THAT(*e.MarshalJSON(), ::testing::Not(HasSubstr("tolm_file_upload_size_bytes_count")));
  EXPECT_THAT(*e.MarshalJSON(), HasSubstr(R"("tolm_file_upload_performance_ratio":null)"));
  u.TolmFileUploadSizeBytesCount = 0;
  u.TolmFileUploadPerformanceRatio = 0.5f;
  ASSERT_TRUE(e.FromUploadFileEvent(u));
  EXPECT_THAT(*e.MarshalJSON(), HasSubstr(R"("tolm_file_upload_size_bytes_count":0)"));
  EXPECT_THAT(*e.MarshalJSON(), HasSubstr(R"("tolm_file_upload_performance_ratio":0.5)"));

  PrometheusEvent p{};
  PrometheusMetricFamily family;
  family.Name = "up";
  family.Type = "GAUGE";
  PrometheusMetricFamily_Metrics_Item item;
  // The item is a union too, so its JSON is embedded in the family and that in the event. The
  // unset middle member leaves no key.
  ASSERT_TRUE(item.FromPrometheusMetricCounterOrGauge(PrometheusMetricCounterOrGauge{{{{"job", "a"}}}, std::nullopt, "1"}));
  family.Metrics = std::vector<PrometheusMetricFamily_Metrics_Item>{item};
  p.MetricFamilies = std::vector<PrometheusMetricFamily>{family};
  ASSERT_TRUE(e.FromPrometheusEvent(p));
  EXPECT_THAT(*e.MarshalJSON(),
              HasSubstr(R"("metric_families":[{"metrics":[{"labels":{"job":"a"},"value":"1"}],"name":"up","type":"GAUGE"}])"));
  p.MetricFamilies.reset();
  ASSERT_TRUE(e.FromPrometheusEvent(p));
  EXPECT_THAT(*e.MarshalJSON(), HasSubstr(R"("metric_families":null)"));
}

TEST(EventUnion, ConversionsBetweenMemberTypes) {
  ConnectionEvent c{};
  c.TolmClass = "storage";
  c.TolmConnectionStatus = "CONNECTED";
  c.HostMachineId = "m";
  c.TolmUserContributedBytesCount = 77;
  Event e;
  ASSERT_TRUE(e.FromConnectionEvent(c));
  HeartbeatEvent h;
  // The stored bytes do not record the type they came from. The connection event is read as a
  // heartbeat by key, so shared keys are filled, while download and upload stay unset.
  ASSERT_TRUE(e.AsHeartbeatEvent(h));
  EXPECT_EQ(h.TolmClass, "storage");
  EXPECT_EQ(h.TolmConnectionStatus, "CONNECTED");
  EXPECT_EQ(h.TolmUserContributedBytesCount, 77);
  EXPECT_FALSE(h.Download);
  EXPECT_FALSE(h.Upload);

  // A member of the wrong JSON type is an error; the other members are still read.
  Event wrong;
  ASSERT_TRUE(wrong.UnmarshalJSON(R"({"tolm_class":5,"host_os":"linux"})"));
  TestEvent t;
  EXPECT_FALSE(wrong.AsTestEvent(t));
  EXPECT_EQ(t.HostOs, "linux");
  EXPECT_FALSE(Event{}.AsTestEvent(t));

  // Merge: the stored members win, keys come out sorted.
  Event m;
  TestEvent r{"c", "s", "v", std::nullopt, "arch", "id", "os", "new"};
  // With nothing stored, the result is the whole of r. Sorting puts host_cpu_arch first, where
  // FromTestEvent writes tolm_class first.
  ASSERT_TRUE(m.MergeTestEvent(r));
  EXPECT_EQ(*m.MarshalJSON(),
            R"({"host_cpu_arch":"arch","host_machine_id":"id","host_os":"os","tolm_class":"c","tolm_source":"s",)"
            R"("tolm_source_version":"v","tolm_user_id":null,"type":"new"})");
  Event stored;
  ASSERT_TRUE(stored.UnmarshalJSON(R"({"type":"old","extra":{"a":1}})"));
  // Only missing keys are filled from r: type stays "old", and extra, which TestEvent does not
  // have, survives.
  ASSERT_TRUE(stored.MergeTestEvent(r));
  EXPECT_THAT(*stored.MarshalJSON(), HasSubstr(R"("type":"old")"));
  EXPECT_THAT(*stored.MarshalJSON(), HasSubstr(R"("extra":{"a":1})"));
  Event broken;
  ASSERT_TRUE(broken.UnmarshalJSON("{oops"));
  // The stored text is the patch laid over r, so its syntax error is reported as a patch error,
  // and the failed merge leaves the event empty.
  auto merged = broken.MergeTestEvent(r);
  ASSERT_FALSE(merged);
  EXPECT_THAT(merged.error().text(), ::testing::StartsWith("error in patch JSON: "));
  EXPECT_FALSE(broken.raw().has_value());

  // A float that is not finite cannot be encoded: nothing stays stored.
  c.HostCpuLoad1Avg = std::nanf("");
  Event f;
  // Stored first, so that the check below shows the failed conversion clearing an earlier value.
  ASSERT_TRUE(f.UnmarshalJSON("{}"));
  EXPECT_FALSE(f.FromConnectionEvent(c));
  EXPECT_FALSE(f.raw().has_value());
}

}  // namespace
}  // namespace tolm::tolmevents
