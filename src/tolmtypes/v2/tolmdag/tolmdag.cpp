#include "src/tolmtypes/v2/tolmdag/tolmdag.h"

#include "src/tolmtypes/v2/tolmdag/tolm-dag-v2.pb.h"

namespace tolm::tolmtypes::v2::tolmdag {

const google::protobuf::FileDescriptor* registerSchema() {
  // Naming a generated type pulls its object file into the program, which registers the file.
  return ::fstypes::TolmBlockEnvelop::descriptor()->file();
}

}  // namespace tolm::tolmtypes::v2::tolmdag
