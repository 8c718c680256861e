// The user node's peak memory growth while it answers GET "/files/:mid" for a 4 GiB file, over
// the file's size: a local network of agents (four super and two storage nodes), a user node
// started by a posted configuration, a workspace, the file uploaded as a task into its volume,
// then the node's peak resident size reset (/proc/PID/clear_refs) just before the download and
// read just after. The answer is read as it streams and compared with the file on the way, never
// held whole. The goal is at most 0.25: the content streams in bounded memory, so the growth does
// not follow the file's size.
//
//   download_memory_bench [MiB]     (default 4096)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/misc/identity/jwt.h"
#include "tests/devnet/devnet.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "download_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM").
int64_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that begins the same way. The kernel
    // gives the value in units of 1024 bytes: "VmRSS: 2048 kB" parses as 2048, the rest being
    // ignored, and returns 2097152.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  die("no " + field + " for pid " + std::to_string(pid));
}

// GET `target` on the Unix socket, the body compared as it arrives with the file at `original`;
// the status, the bytes received and whether they all matched.
struct Streamed {
  int status = 0;
  uint64_t bytes = 0;
  // Starts true and can only turn false, so one differing block marks the whole download.
  bool same = true;
};
// Speaks HTTP by hand so that the body is never gathered in memory. Connection: close makes the
// end of the stream mark the end of the body. Body bytes are compared as they come off the socket,
// with no transfer decoding, so chunked framing would count as content and fail the comparison.
Streamed streamedGet(const std::string& socketPath, const std::string& target,
                     const std::map<std::string, std::string>& headers, const fs::path& original) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, terminator included, so the socket path has to be shorter
  // than that.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect " + socketPath);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n";
  // A write may take only part of the request, so the loop goes on from what was sent.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) die("write");
    sent += size_t(n);
  }
  Streamed out;
  std::ifstream expected(original, std::ios::binary);
  std::string head;
  std::vector<char> buffer(1 << 20), want(1 << 20);
  bool inBody = false;
  // Checks the next n bytes against the next n of the original, so calls must follow the order of
  // arrival. A body longer than the file fails here because the read comes up short; a shorter one
  // is seen only in the byte count, which main checks.
  auto compare = [&](const char* data, size_t n) {
    expected.read(want.data(), std::streamsize(n));
    if (size_t(expected.gcount()) != n || std::memcmp(want.data(), data, n) != 0) out.same = false;
    out.bytes += n;
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream and a read error both stop the loop; a body cut off by either shows as
    // too few bytes.
    if (n <= 0) break;
    if (inBody) {
      compare(buffer.data(), size_t(n));
      continue;
    }
    // The header may arrive in several reads, so it is gathered until the blank line that ends it.
    head.append(buffer.data(), size_t(n));
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // In "HTTP/1.1 200 OK" the status begins at index 9, after the version and a space, and takes
    // three digits.
    out.status = std::stoi(head.substr(9, 3));
    inBody = true;
    // The read that completes the header may already carry content. With the blank line found at
    // 150 in 1000 bytes, the last 846 belong to the body. The remainder always comes from this
    // last read, so it fits the 1 MiB comparison buffer.
    if (head.size() > end + 4) compare(head.data() + end + 4, head.size() - end - 4);
    head.clear();
  }
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    std::printf("usage: %s [MIB]\n  downloads a file of MIB MiB (default 4096) from a local network of agents and\n"
                "  prints the user node's peak resident growth against the file's size\n", argv[0]);
    // A request for help succeeds; too many arguments is a usage error.
    return argc == 2 ? 0 : 2;
  }
  char* end = nullptr;
  const size_t mib = argc > 1 ? std::strtoul(argv[1], &end, 10) : 4096;
  // Refuses text without a leading number, trailing characters as in "12x", and zero, which would
  // leave no size to divide by.
  if (argc > 1 && (end == argv[1] || *end != '\0' || mib == 0)) {
    std::fprintf(stderr, "%s: MIB must be a positive whole number, got \"%s\"\n", argv[0], argv[1]);
    return 2;
  }
  devnet::Options o;
  o.super = 4;
  o.storage = 2;
  o.agentBinary = TOLM_AGENT_BINARY;
  o.fakesBinary = TOLM_FAKES_BINARY;
  auto started = devnet::Devnet::start(o);
  if (!started) die(started.error().text());
  std::unique_ptr<devnet::Devnet> net = std::move(*started);
  // The user node joins this network, so it is started only once the network's agents are ready.
  if (auto ready = net->waitReady(6min); !ready) die(ready.error().text());

  // The user node, on the network's fakes.
  const fs::path home = fs::path(net->baseDir()) / "bench-user";
  // Written before the agent starts, inside the home directory that it is given below.
  if (auto written = devnet::writeUserNodeConfig((home / ".tolm").string()); !written) die(written.error().text());
  std::string platform = net->fakes().platform;
  // Drops the four characters of the version suffix, its leading slash included, so that the node
  // gets the bare base address.
  if (platform.ends_with("/v1/")) platform.resize(platform.size() - 4);
  harness::AgentOptions a;
  a.binary = TOLM_AGENT_BINARY;
  a.home = home.string();
  a.env = {{"TOLM_ALLOW_LOCAL_ADDRESSES", "1"}, {"TOLM_NAT_PORT_MAPPING", "off"},
           {"TOLM_PLATFORM_URL", platform},     {"TOLM_EVENTS_URL", net->fakes().events},
           {"TOLM_HELPER_URL", net->fakes().helper}, {"TOLM_SPEEDTEST_URL", net->fakes().speedtest},
           {"TOLM_GEOIP_URL", net->fakes().geoip}, {"TOLM_API_PORT", "0"}, {"TOLM_METRICS_PORT", "0"}};
  auto user = harness::AgentProcess::start(a);
  if (!user) die(user.error().text());
  if (auto serving = (*user)->waitUntilServing(60s); !serving) die(serving.error().text());
  // Ends the program when a request gets no answer at all, but leaves the status to the caller,
  // because the polls below have to see failures. The headers are taken by value: the default
  // Content-Type goes into this call's copy only, and the form upload overrides it with its own.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  std::map<std::string, std::string> headers) {
    if (!body.empty() && !headers.count("Content-Type")) headers["Content-Type"] = "application/json";
    auto answer = (*user)->request(method, target, headers, body);
    if (!answer) die(method + " " + target + ": " + answer.error().text());
    return *answer;
  };

  std::ifstream swarm(fs::path(net->baseDir()) / "swarm.json");
  // The extra parentheses keep this from being read as a function declaration.
  const std::string configuration((std::istreambuf_iterator<char>(swarm)), std::istreambuf_iterator<char>());
  if (auto posted = call("POST", "/configuration", configuration, {}); posted.status != 200) die(posted.body);
  const bool ready = devnet::Devnet::waitUntil(
      [&] {
        // Parsing without exceptions turns a malformed answer into a value that is not an object,
        // which counts as not ready and is polled again.
        auto health = nlohmann::json::parse(call("GET", "/health", "", {}).body, nullptr, false);
        return health.is_object() && health.value("storageStatus", "") == "READY";
      },
      5min);
  if (!ready) die("the user node did not become READY");

  // The task loop runs the tasks of the user its token names (the node checks no signature here).
  const std::string userId = "bench-user";
  auto b64 = [](const std::string& text) { return tolm::misc::jwt::base64UrlEncode(text); };
  // Header, claims and signature, each base64url and joined by dots. The sub claim has to name the
  // same user as the X-Tolm-User-ID header below, and exp lies far beyond any run.
  const std::string bearer = "Bearer " + b64(R"({"alg":"RS256","typ":"JWT"})") + "." +
                             b64(nlohmann::json{{"sub", userId}, {"exp", 4102444800}}.dump()) + "." + b64("x");
  if (auto put = call("PUT", "/token", "", {{"Authorization", bearer}}); put.status != 204) die("PUT /token: " + put.body);
  const std::map<std::string, std::string> who = {{"X-Tolm-User-ID", userId}, {"Authorization", bearer}};
  harness::HttpAnswer created;
  // Repeats the creation only while the answer complains of too few peers. Any other answer ends
  // the wait, errors included, and the status check after it decides.
  devnet::Devnet::waitUntil(
      [&] {
        created = call("POST", "/workspaces", nlohmann::json{{"user_key", std::string(64, '5')}}.dump(), who);
        return created.body.find("not_enough_peers") == std::string::npos &&
               created.body.find("not enough successful peers") == std::string::npos;
      },
      5min);
  if (created.status != 201) die("POST /workspaces: " + created.body);
  const auto ws = nlohmann::json::parse(created.body);
  const std::string readKey = ws["read_key"], volume = ws["volumes"][0]["volumeMID"];
  // Creating the workspace goes by user ID; the task and file requests go by the read key which
  // that creation returned.
  const std::map<std::string, std::string> key = {{"X-Tolm-Read-Key", readKey}, {"Authorization", bearer}};

  // The file: random bytes, so no chunk compresses away.
  const fs::path file = home / "large.bin";
  {
    // The enclosing block closes the stream, so the file is completely written before its path is
    // handed to the node.
    std::ofstream out(file, std::ios::binary);
    // The fixed seed gives the same content on every run.
    std::mt19937_64 random(42);
    // 131072 words of 8 bytes are exactly 1 MiB, so one block is written per MiB asked for.
    std::vector<uint64_t> block(1 << 17);
    for (size_t i = 0; i < mib; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(uint64_t)));
    }
  }
  // The form carries the file's path and not its content, so the path must be readable by the node
  // on this machine.
  const std::string meta = nlohmann::json{{"filePath", file.string()}, {"parentMid", volume}, {"filename", "large.bin"}}.dump();
  std::string form;
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"type", "FILE_UPLOAD"}, {"jsonMetadata", meta}, {"metadataVersion", "1.0.0"}}) {
    // Each part opens with two dashes and the boundary, and a blank line parts its header from the
    // value. The B here has to match the boundary named in the Content-Type header.
    form += "--B\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  }
  form += "--B--\r\n";
  auto headers = key;
  headers["Content-Type"] = "multipart/form-data; boundary=B";
  auto posted = call("POST", "/tasks", form, headers);
  if (posted.status != 200) die("POST /tasks: " + posted.body);
  const std::string taskId = nlohmann::json::parse(posted.body)["id"];
  nlohmann::json task;
  devnet::Devnet::waitUntil(
      [&] {
        task = nlohmann::json::parse(call("GET", "/tasks/" + taskId, "", key).body, nullptr, false);
        const std::string status = task.value("status", "");
        // A retriable failure is sent back for another try and the polling goes on; only success
        // or a final failure ends the wait early. The last state seen stays in task for the check
        // below.
        if (status == "FAILED" && task.value("failReason", "") == "RETRIABLE") {
          (void)call("POST", "/tasks/" + taskId + "/retry", "", key);
        }
        return status == "SUCCESSFUL" || (status == "FAILED" && task.value("failReason", "") == "NOT_RETRIABLE");
      },
      30min);
  if (task.value("status", "") != "SUCCESSFUL") die("the upload did not succeed: " + task.dump());
  const std::string fileMid = task["resultMid"];

  // The download, with the peak reset just before it.
  const pid_t pid = (*user)->pid();
  // Read before the reset, as the base from which the growth is counted.
  const int64_t before = statusBytes(pid, "VmRSS");
  {
    // Writing 5 sets the kernel's peak back to the current resident size; without it the upload's
    // own peak would be reported. The block closes the stream, so the write is flushed before the
    // download begins.
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    if (!clear) die("cannot reset the peak resident size");
  }
  const auto began = std::chrono::steady_clock::now();
  // The comparison runs in this process, so its buffers and file reads do not enter the node's
  // resident size.
  const Streamed downloaded = streamedGet((*user)->restSocket(), "/files/" + fileMid, key, file);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const int64_t peak = statusBytes(pid, "VmHWM");
  const size_t size = mib << 20;
  // The figure counts only for a complete and correct answer: a refused or shortened download
  // would use little memory and look good.
  if (downloaded.status != 200 || downloaded.bytes != size || !downloaded.same) {
    die("GET /files: " + std::to_string(downloaded.status) + ", " + std::to_string(downloaded.bytes) + " bytes" +
        (downloaded.same ? "" : ", not the bytes uploaded"));
  }
  std::printf("download of %zu MiB in %.2f s: resident %.1f MiB before, peak %.1f MiB during\n", mib, seconds,
              double(before) / (1 << 20), double(peak) / (1 << 20));
  // With 300 MiB before and a peak of 500 MiB, a 4096 MiB file gives 200 / 4096 = 0.049. The same
  // growth on a 64 MiB file gives 3.125, so the goal has meaning only for large files.
  std::printf("ratio: download_memory = %.3f (peak growth / file size; goal at most 0.25)\n",
              double(peak - before) / double(size));
  (*user)->stop();
  // The user node is stopped first, while the network and the fakes it talks to are still running.
  net->stop();
  return 0;
}
