// Opening, reading and writing files in interruptible steps: every wait that
// only the other end of a FIFO or pipe could end is ended by the interrupt
// instead; endless sources are checked every 4 MiB; a FIFO's first writer is
// waited for as a blocking open would.
#include "base/interruptible_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/blocking_calls.h"
#include "testing/temp_dir.h"

namespace korrin {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDeadline{10000};

TEST(InterruptibleIoTest, WaitsWithoutAPeerEndWhenTheInterruptAsks) {
  TempDir dir;
  // Row 3: a FIFO with a reader and a writer that never writes.
  const std::string silent = dir.file("silent");
  ASSERT_EQ(::mkfifo(silent.c_str(), 0600), 0);
  FileDescriptor silent_reader(::open(silent.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  FileDescriptor silent_writer(::open(silent.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(silent_writer.get(), 0);
  // Row 4: a pipe filled to the brim that nobody drains.
  int full[2];
  ASSERT_EQ(::pipe2(full, O_NONBLOCK | O_CLOEXEC), 0);
  FileDescriptor full_reader(full[0]), full_writer(full[1]);
  const std::vector<char> block(65536, 'x');
  while (::write(full_writer.get(), block.data(), block.size()) > 0) {
  }
  std::vector<char> sink(1 << 20);

  struct Case {
    const char* what;
    std::string fifo;  // made for the row when not empty
    std::function<Result<void>(Interrupt)> call;
    std::function<void()> rescue;
  };
  const std::string no_writer = dir.file("no-writer");
  const std::string no_reader = dir.file("no-reader");
  const Case cases[] = {
      {"open a FIFO for reading without a writer", no_writer,
       [&](Interrupt in) -> Result<void> {
         KORRIN_RETURN_IF_ERROR(open_for_reading(no_writer, in));
         return {};
       },
       [&] { open_and_close_writer(no_writer); }},
      {"open a FIFO for writing without a reader", no_reader,
       [&](Interrupt in) -> Result<void> {
         KORRIN_RETURN_IF_ERROR(open_for_writing(no_reader, 0, 0, in));
         return {};
       },
       [&] { drain_as_reader(no_reader); }},
      {"read a FIFO whose writer is silent", "",
       [&](Interrupt in) -> Result<void> {
         KORRIN_RETURN_IF_ERROR(InterruptibleIo(in).read(silent_reader.get(), sink.data(), 10));
         return {};
       },
       [&] { silent_writer.reset(); }},
      {"write a pipe nobody drains", "",
       [&](Interrupt in) -> Result<void> {
         KORRIN_RETURN_IF_ERROR(
             InterruptibleIo(in).write(full_writer.get(), block.data(), block.size()));
         return {};
       },
       [&] { (void)!::read(full_reader.get(), sink.data(), sink.size()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.fifo.empty()) {
      ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    }
    CountingInterrupt interrupt(/*answer_true_from=*/3);
    Result<void> result;
    ASSERT_TRUE(finishes_within(kDeadline, [&] { result = c.call(interrupt.get()); },
                                c.rescue));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(result.error().message, "interrupted");
    // It waited, asking again and again, until the third answer stopped it.
    EXPECT_EQ(interrupt.calls(), 3);
  }
}

// /dev/zero never ends and /dev/null never fills: only the byte count can
// bring the interrupt into play.
TEST(InterruptibleIoTest, EndlessTransfersAskEveryFourMebibytes) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<char> buffer(kChunk);
  struct Case {
    const char* path;
    bool reading;
  };
  for (const Case& c : {Case{"/dev/zero", true}, Case{"/dev/null", false}}) {
    SCOPED_TRACE(c.path);
    Result<FileDescriptor> fd =
        c.reading ? open_for_reading(c.path) : open_for_writing(c.path, 0, 0);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    auto transfer = [&](InterruptibleIo& io) {
      return c.reading ? io.read(fd->get(), buffer.data(), kChunk)
                       : io.write(fd->get(), buffer.data(), kChunk);
    };

    CountingInterrupt counting;
    InterruptibleIo io(counting.get());
    for (int i = 0; i < 64; ++i) {
      Result<size_t> moved = transfer(io);
      ASSERT_TRUE(moved.ok());
      ASSERT_EQ(*moved, kChunk);
    }
    EXPECT_EQ(counting.calls(), 16);  // 64 MiB, one ask per 4 MiB

    CountingInterrupt second_ask_stops(/*answer_true_from=*/2);
    InterruptibleIo stopping(second_ask_stops.get());
    size_t completed = 0;
    Result<size_t> moved = size_t{0};
    while ((moved = transfer(stopping)).ok()) ++completed;
    EXPECT_EQ(moved.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(completed, 7u);  // the transfer that reached 8 MiB was stopped
  }
  // One call moves at most the check interval, however much is asked for.
  std::vector<char> big(3 * kInterruptCheckBytes);
  Result<FileDescriptor> zero = open_for_reading("/dev/zero");
  ASSERT_TRUE(zero.ok());
  InterruptibleIo io;
  Result<size_t> got = io.read(zero->get(), big.data(), big.size());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, kInterruptCheckBytes);
}

// A FIFO opened before any writer reads as empty at once; a blocking open
// would have waited for the writer, and so does open_for_reading.
TEST(InterruptibleIoTest, FifoReadersWaitForTheFirstWriter) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string written;
  };
  for (const Case& c : {Case{"writes, then closes", "abc"}, Case{"comes and goes", ""}}) {
    SCOPED_TRACE(c.what);
    const std::string fifo = dir.file(c.written.empty() ? "empty" : "data");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(200));
      // Blocks until the reader below has opened its end.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (!c.written.empty()) (void)!::write(fd, c.written.data(), c.written.size());
      ::close(fd);
    });
    CountingInterrupt counting;
    Result<FileDescriptor> fd = open_for_reading(fifo, counting.get());
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    writer.join();
    EXPECT_GE(counting.calls(), 2) << "returned before the writer came";
    std::string got(16, '\0');
    InterruptibleIo io;
    size_t total = 0;
    Result<size_t> n = size_t{0};
    while ((n = io.read(fd->get(), got.data() + total, got.size() - total)).ok() && *n > 0) {
      total += *n;
    }
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(got.substr(0, total), c.written);
  }
}

TEST(InterruptibleIoTest, OpenErrors) {
  TempDir dir;
  // A socket on a path cannot be opened; its ENXIO is final, not a FIFO
  // waiting for its reader.
  const std::string socket_path = dir.file("socket");
  FileDescriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  CountingInterrupt never;
  Result<FileDescriptor> write_socket = open_for_writing(socket_path, 0, 0, never.get());
  ASSERT_FALSE(write_socket.ok());
  EXPECT_EQ(write_socket.error().message, "No such device or address (os error 6)");
  EXPECT_EQ(never.calls(), 0);

  Result<FileDescriptor> read_missing = open_for_reading(dir.file("missing"));
  ASSERT_FALSE(read_missing.ok());
  EXPECT_EQ(read_missing.error().message, "No such file or directory (os error 2)");
  Result<FileDescriptor> read_nul = open_for_reading(std::string("a\0b", 3));
  ASSERT_FALSE(read_nul.ok());
  EXPECT_EQ(read_nul.error().message, "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace korrin
