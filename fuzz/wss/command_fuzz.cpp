// WebSocket message bodies: the command envelope, and for a packet-carrying
// command the packet inside it, as the session reads them.
#include <cstddef>
#include <cstdint>

#include "huya/activity.hpp"
#include "huya/wss_command.hpp"
#include "wup/wup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillot;
  auto cmd = huya::DecodeWSSCommand(taf::ByteView(data, size));
  if (!cmd || cmd->CmdType != huya::WSSCmdWupRsp) return 0;
  wup::Response resp;
  if (!resp.Decode(taf::ByteView(cmd->Data))) return 0;
  huya::GetActPrizeListResp prizes;
  (void)resp.ReadStruct("tRsp", prizes);
  return 0;
}
