// The operations of the local API (`TolmAgentImpl`), and what the server start installs: the
// routes, the request validator and the table of secured operations.
//
// Served here: the initial configuration and the token (POST "/configuration", PUT "/token"), the
// settings and the move of the data location, health, scores, metrics, peers and exit, the task,
// file, directory, move and rename routes, the workspace, volume and trash routes, the send and
// password routes, the block and chunk gateway, the debug block routes, and the seven operations
// of the second API version (200 without a body). An operation without a handler answers 501
// with an `Error` body.
//
// `TolmAgentImpl` holds no state; everything it uses is process-wide state of other subsystems,
// so one instance serves concurrent requests.
#pragma once

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/server/server.h"
#include "lib/multiformats/multiaddr.h"
#include "lib/openapi/validator/validator.h"
#include "src/api/server/server.gen.h"
#include "src/cmd/server/api_server.h"

namespace tolm::api {

using openapi::server::HandlerResult;
using openapi::server::RouteContext;

class TolmAgentImpl final : public ServerInterfaceDefaults {
 public:
  HandlerResult fallback(RouteContext& ctx, std::string_view operationId) override;

  // Initial configuration and token.
  HandlerResult PostConfiguration(RouteContext& ctx) override;
  HandlerResult PutToken(RouteContext& ctx, const PutTokenParams& params) override;
  // Settings.
  HandlerResult GetSettings(RouteContext& ctx, const GetSettingsParams& params) override;
  HandlerResult PutSettings(RouteContext& ctx, const PutSettingsParams& params) override;
  // Health, metrics, peers, exit.
  HandlerResult GetAgentHealthCheckStatus(RouteContext& ctx) override;
  HandlerResult GetAgentHealthScore(RouteContext& ctx) override;
  HandlerResult PostExit(RouteContext& ctx) override;
  HandlerResult GetP2pStorageNodeInfo(RouteContext& ctx) override;
  HandlerResult GetP2pStorageNodePeers(RouteContext& ctx) override;
  HandlerResult GetP2pControlPeers(RouteContext& ctx) override;
  HandlerResult GetDataPlanePeers(RouteContext& ctx) override;
  HandlerResult GetP2pControlNodes(RouteContext& ctx) override;
  HandlerResult GetMetricsNode(RouteContext& ctx, const GetMetricsNodeParams& params) override;
  HandlerResult GetMetricsNetwork(RouteContext& ctx, const GetMetricsNetworkParams& params) override;
  HandlerResult GetMetricsNetworkNodeId(RouteContext& ctx, const std::string& nodeId,
                                        const GetMetricsNetworkNodeIdParams& params) override;
  HandlerResult GetMetricsNetworkNodesPromTargets(RouteContext& ctx,
                                                  const GetMetricsNetworkNodesPromTargetsParams& params) override;
  // Tasks.
  HandlerResult GetTasks(RouteContext& ctx, const GetTasksParams& params) override;
  HandlerResult PostTasks(RouteContext& ctx, const PostTasksParams& params) override;
  HandlerResult DeleteTasks(RouteContext& ctx, const DeleteTasksParams& params) override;
  HandlerResult PostTasksControl(RouteContext& ctx, const PostTasksControlParams& params) override;
  HandlerResult DeleteTasksTaskId(RouteContext& ctx, const std::string& taskId,
                                  const DeleteTasksTaskIdParams& params) override;
  HandlerResult GetTasksTaskId(RouteContext& ctx, const std::string& taskId, const GetTasksTaskIdParams& params) override;
  HandlerResult PostTasksTaskIdCancel(RouteContext& ctx, const std::string& taskId,
                                      const PostTasksTaskIdCancelParams& params) override;
  HandlerResult PostTasksTaskIdRetry(RouteContext& ctx, const std::string& taskId,
                                     const PostTasksTaskIdRetryParams& params) override;
  // Files.
  HandlerResult GetFilesMid(RouteContext& ctx, const std::string& mid, const GetFilesMidParams& params) override;
  HandlerResult PatchFilesMidMetadata(RouteContext& ctx, const std::string& mid,
                                      const PatchFilesMidMetadataParams& params) override;
  HandlerResult GetFilesMidThumbnail(RouteContext& ctx, const std::string& mid,
                                     const GetFilesMidThumbnailParams& params) override;
  HandlerResult PutFilesMidThumbnail(RouteContext& ctx, const std::string& mid,
                                     const PutFilesMidThumbnailParams& params) override;
  HandlerResult PostFilesThumbnail(RouteContext& ctx, const PostFilesThumbnailParams& params) override;
  HandlerResult PostFiles(RouteContext& ctx, const PostFilesParams& params) override;
  HandlerResult GetFilesMidPath(RouteContext& ctx, const std::string& mid, const std::string& path,
                                const GetFilesMidPathParams& params) override;
  // Directories, moves and renames.
  HandlerResult PostDirectories(RouteContext& ctx, const PostDirectoriesParams& params) override;
  HandlerResult GetDirectoriesMid(RouteContext& ctx, const std::string& mid, const GetDirectoriesMidParams& params) override;
  HandlerResult GetDirectoriesMidPath(RouteContext& ctx, const std::string& mid, const std::string& path,
                                      const GetDirectoriesMidPathParams& params) override;
  HandlerResult PostMove(RouteContext& ctx, const PostMoveParams& params) override;
  HandlerResult PostRename(RouteContext& ctx, const PostRenameParams& params) override;
  // Workspaces, volumes and the trash.
  HandlerResult GetWorkspaces(RouteContext& ctx, const GetWorkspacesParams& params) override;
  HandlerResult PostWorkspaces(RouteContext& ctx, const PostWorkspacesParams& params) override;
  HandlerResult GetWorkspacesWorkspaceMID(RouteContext& ctx, const std::string& workspaceMID,
                                          const GetWorkspacesWorkspaceMIDParams& params) override;
  HandlerResult GetVolumesMid(RouteContext& ctx, const std::string& mid, const GetVolumesMidParams& params) override;
  HandlerResult GetTrashTrashMid(RouteContext& ctx, const std::string& trashMid,
                                 const GetTrashTrashMidParams& params) override;
  HandlerResult PostTrashTrashMid(RouteContext& ctx, const std::string& trashMid,
                                  const PostTrashTrashMidParams& params) override;
  HandlerResult PostUntrash(RouteContext& ctx, const PostUntrashParams& params) override;
  HandlerResult DeleteTrashTrashMid(RouteContext& ctx, const std::string& trashMid,
                                    const DeleteTrashTrashMidParams& params) override;
  HandlerResult DeleteTrashTrashMidMid(RouteContext& ctx, const std::string& trashMid, const std::string& mid,
                                       const DeleteTrashTrashMidMidParams& params) override;
  // Sends and the master password.
  HandlerResult PostTolmsend(RouteContext& ctx, const PostTolmsendParams& params) override;
  HandlerResult PutTolmsendSendID(RouteContext& ctx, const std::string& sendID,
                                  const PutTolmsendSendIDParams& params) override;
  HandlerResult PutUserprofilePassword(RouteContext& ctx, const PutUserprofilePasswordParams& params) override;
  // The block and chunk gateway.
  HandlerResult PostP2pStorageBlock(RouteContext& ctx, const PostP2pStorageBlockParams& params) override;
  HandlerResult GetP2pStorageBlockBlockCid(RouteContext& ctx, const std::string& blockCid,
                                           const GetP2pStorageBlockBlockCidParams& params) override;
  HandlerResult PostP2pStorageChunk(RouteContext& ctx, const PostP2pStorageChunkParams& params) override;
  HandlerResult GetP2pStorageChunkChunkCid(RouteContext& ctx, const std::string& chunkCid,
                                           const GetP2pStorageChunkChunkCidParams& params) override;
  HandlerResult OptionsP2pStorageChunkChunkCid(RouteContext& ctx, const std::string& chunkCid,
                                               const OptionsP2pStorageChunkChunkCidParams& params) override;
  HandlerResult OptionsP2pStorageChunks(RouteContext& ctx, const OptionsP2pStorageChunksParams& params) override;
  HandlerResult PostP2pStorageChunks(RouteContext& ctx, const PostP2pStorageChunksParams& params) override;
  // Debug block routes.
  HandlerResult GetDebugBlockBlockCid(RouteContext& ctx, const std::string& blockCid) override;
  HandlerResult PostDebugPutBlock(RouteContext& ctx) override;
  HandlerResult PostDebugProxyBlock(RouteContext& ctx) override;
  // The second API version: accepted, nothing done.
  HandlerResult GetV2DirectoriesMid(RouteContext& ctx, const std::string& mid,
                                    const GetV2DirectoriesMidParams& params) override;
  HandlerResult DeleteV2Tasks(RouteContext& ctx, const DeleteV2TasksParams& params) override;
  HandlerResult GetV2Tasks(RouteContext& ctx, const GetV2TasksParams& params) override;
  HandlerResult PostV2Tasks(RouteContext& ctx, const PostV2TasksParams& params) override;
  HandlerResult DeleteV2TasksTaskId(RouteContext& ctx, const std::string& taskId,
                                    const DeleteV2TasksTaskIdParams& params) override;
  HandlerResult GetV2TasksTaskId(RouteContext& ctx, const std::string& taskId,
                                 const GetV2TasksTaskIdParams& params) override;
  HandlerResult PostV2TasksTaskIdRetry(RouteContext& ctx, const std::string& taskId,
                                       const PostV2TasksTaskIdRetryParams& params) override;
};

// The largest chunk the gateway stores; a longer body is refused before it is read.
inline constexpr size_t kMaxGatewayChunkBytes = 20971520;
// Body caps of the other routes: a multipart form's parts beside a block, a JSON document, and
// the routes the API document gives no body.
inline constexpr size_t kMaxFormOverheadBytes = 1u << 20;
inline constexpr size_t kMaxJsonBodyBytes = 4u << 20;
inline constexpr size_t kMaxBodilessRouteBytes = 64u << 10;
// A thumbnail of at most 1 MiB sent in standard Base64 (with room for line ends), and a task form:
// its text fields beside such a thumbnail.
inline constexpr size_t kMaxThumbnailEncodedBytes = 4 * ((1048576 + 2) / 3) + (4u << 10);
inline constexpr size_t kMaxTaskFormBytes = 1048576 + kMaxFormOverheadBytes;
// How long a request may wait for one block, or for the shards of one chunk, from the network.
// The request's own context ends the wait sooner when its client goes away.
inline constexpr std::chrono::seconds kBlockFetchTimeout{60};
inline constexpr std::chrono::seconds kChunkFetchTimeout{120};

// Checks of the posted configuration. Each returns the first failure.
base::Result<std::vector<mf::Multiaddr>> validateMaddrs(const base::Context& ctx, const std::vector<std::string>& maddrs);
base::Result<void> validateNodeConfig(const base::Context& ctx, const std::vector<std::string>& dataPlane,
                                      const std::vector<std::string>& controlPlane);
base::Result<void> validateSwarm(const base::Context& ctx, const std::string& swarm);

// The text of "ContributionGB": the shortest decimal text that reads back as the same 32-bit
// number ("50", "1e+06").
std::string contributionGBText(float gigabytes);
// Offered gigabytes as bytes: the 32-bit number times 2^30, truncated.
uint64_t claimedBytesOf(float gigabytes);

// Loads the embedded document (ending the process with status 1 when it cannot be loaded) and
// fills the local API's part of the server hooks: the routes, the validator and the table of
// secured operations, and the send-credential check of the gateway.
void fillApiServerHooks(cmd::ApiServerHooks& hooks);

}  // namespace tolm::api
