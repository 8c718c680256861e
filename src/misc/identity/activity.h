// The activity set: names of the requests and tasks being worked on (trace ids, task ids), so the
// health route can tell "BUSY" from "IDLE". Process-wide; safe for concurrent use.
#pragma once

#include <string>

namespace tolm::misc {

void StartActivity(const std::string& name);
void CompleteActivity(const std::string& name);
// "BUSY" while any activity runs, else "IDLE".
std::string GetActivityStatus();

}  // namespace tolm::misc
