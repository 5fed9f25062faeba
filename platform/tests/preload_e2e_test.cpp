// The platform calls as an unmodified program sees them with libternix
// preloaded: python3 reaches them through ctypes.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/tests/spawn_util.h"
#include "platform/tests/test_util.h"

namespace {

// Checks that a stock python3 process reaches the platform layer once the host library is
// preloaded. The script runs in the child: it names an anonymous mapping by a raw syscall and
// again through the prctl symbol, looks the range up in the registry, then reads the program name
// and a property and writes one log record. Results come back two ways, as a single printed line
// and as a log file, and the test compares both after the child has ended.
const char kScript[] = R"(
import ctypes, mmap
libc = ctypes.CDLL(None, use_errno=True)
area = mmap.mmap(-1, 2 * mmap.PAGESIZE)
addr = ctypes.addressof(ctypes.c_char.from_buffer(area))
PR_SET_VMA, ANON_NAME = 0x53564d41, 0
kernel = libc.syscall(157, PR_SET_VMA, ANON_NAME, ctypes.c_ulong(addr), ctypes.c_ulong(len(area)), b"py:area")
named = libc.prctl(PR_SET_VMA, ANON_NAME, ctypes.c_ulong(addr), ctypes.c_ulong(len(area)), b"py:area")
class Range(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint64), ("end", ctypes.c_uint64), ("name", ctypes.c_char_p)]
lookup = getattr(libc, "_Z21vma_names_overlappingmmP14vma_name_rangei")
found = (Range * 4)()
n = lookup(ctypes.c_uint64(addr), ctypes.c_uint64(addr + len(area)), found, 4)
libc.getprogname.restype = ctypes.c_char_p
value = ctypes.create_string_buffer(92)
libc.property_get(b"persist.track.malloc.program", value, b"")
libc.__android_log_buf_write(0, 4, b"TERNIX corvel", b"hello from python")
print("kernel=%d prctl=%d registry=%s name=%s property=%s" % (
    kernel, named, n == 1 and found[0].name.decode() or "-", libc.getprogname().decode(), value.value.decode()))
)";

TEST(PreloadE2eTest, UnmodifiedProgramUsesThePlatformLayer) {
#if defined(TERNIX_UNDER_EMULATOR)
  GTEST_SKIP() << "python3 is the build machine's program; the host library is built for the emulated one";
#endif
  ternix::test::TempDir dir;
  std::string log = dir.file("log"), props = dir.file("properties");
  ternix::test::write_file(props, "# tracked programs\npersist.track.malloc.program=python3,app\n");
  // The dropped names keep this process's own preload, forced program name and log level from
  // reaching the child. LD_PRELOAD is then added afresh, so the child sees one value for it.
  ternix::test::RunResult r = ternix::test::run_program(
      PYTHON3, {"python3", "-c", kScript},
      {"LD_PRELOAD=" HOST_LIBRARY, "TERNIX_LOG_FILE=" + log, "TERNIX_PROPERTY_FILE=" + props},
      {"LD_PRELOAD=", "TERNIX_PROGNAME=", "TERNIX_LOG_LEVEL="});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  // The raw syscall result comes first in the line. Where it succeeds, the fixed kernel=-1 text
  // below cannot match, so the test is skipped.
  if (r.out.rfind("kernel=0 ", 0) == 0) GTEST_SKIP() << "this kernel names anonymous mappings itself";
  EXPECT_EQ(r.out, "kernel=-1 prctl=0 registry=py:area name=python3 property=python3,app\n");
  std::string logged = ternix::test::read_file(log);
  EXPECT_NE(logged.find(" I TERNIX corvel: hello from python\n"), std::string::npos) << logged;
}

}  // namespace
