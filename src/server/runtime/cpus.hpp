// How many CPUs this process may use: what sizes the network threads and
// the blocking pool. The machine's core count is wrong under taskset or a
// container's CPU limit: threads beyond the allowed CPUs only take turns.
#pragma once

#include <string>
#include <string_view>

namespace kelb::server {

// The CPUs of the calling thread's affinity mask (inherited from the
// process), lowered to the cgroup v2 cpu.max quota of its cgroup or of any
// parent where one is set (rounded up). At least 1.
int AllowedCPUs();

// The CPUs of the calling thread's affinity mask; 0 when it cannot be read.
int AffinityCPUs();

// The tightest cpu.max quota, in whole CPUs rounded up, on the way from the
// process's cgroup up to the root of the cgroup v2 mount; 0 when none is set.
// cgroup is the text of /proc/self/cgroup, mountinfo that of
// /proc/self/mountinfo; fsRoot is put in front of the mount point (tests).
int CgroupCPULimit(std::string_view cgroup, std::string_view mountinfo, const std::string& fsRoot = "");

}  // namespace kelb::server
