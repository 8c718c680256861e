// The stored form of the values an upload's working state keeps (task::StoredValue): block
// descriptors, entries, platform records and the upload's analytics record, each one MessagePack
// map keyed by the field names. Decoding skips names it does not know and treats nil as missing; a
// value of the wrong type is an error, and an empty StoredValue decodes as an empty value. Pure;
// safe from any thread.
#pragma once

#include "lib/base/error.h"
#include "src/metrics/upload_event.h"
#include "src/mutable/records.h"
#include "src/tolmtypes/dag.h"
#include "src/tolmtypes/task/task.h"

namespace tolm::transfer {

task::StoredValue toStored(const tolmtypes::CidDesc& desc);
task::StoredValue toStored(const tolmtypes::MidDesc& desc);
task::StoredValue toStored(const mutablelayer::MutableRecord& record);
task::StoredValue toStored(const metrics::FileUploadEvent& event);

base::Result<tolmtypes::CidDesc> cidDescFrom(const task::StoredValue& value);
base::Result<tolmtypes::MidDesc> midDescFrom(const task::StoredValue& value);
base::Result<mutablelayer::MutableRecord> mutableRecordFrom(const task::StoredValue& value);
base::Result<metrics::FileUploadEvent> uploadEventFrom(const task::StoredValue& value);

}  // namespace tolm::transfer
