// The second version of the DAG schema ("tolm-dag-v2.proto", protobuf package "fstypes"). The
// agent carries it registered with the protobuf runtime but builds, encodes and decodes none of its
// messages. Its types share some simple names with the first version ("tolmtypes.dag") and live
// beside them under their own full names.
#pragma once

#include <google/protobuf/descriptor.h>

namespace tolm::tolmtypes::v2::tolmdag {

// Registers the schema in the generated descriptor pool (once; later calls return the same file)
// and returns its file descriptor. Called at start-up; safe from any thread.
const google::protobuf::FileDescriptor* registerSchema();

}  // namespace tolm::tolmtypes::v2::tolmdag
