// to-nifti's output: OUT.nii through the NIfTI library; OUT.nii.gz as a series of gzip members,
// each compressed on its own by ISA-L on a pool of threads and written in order. gzip, zlib
// (and so the NIfTI library and nibabel) read such a series as one stream.
#include "nifti_output.hpp"

#include <isa-l/igzip_lib.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nifti.hpp"

namespace kestio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uncompressed bytes per member: large enough that restarting the dictionary costs nothing
// measurable, small enough that every core has members to work on.
constexpr std::size_t kMember = std::size_t{1} << 20;
constexpr unsigned kMostThreads = 8;  // past that, reading the planes is what takes the time

struct FileCloser {
  void operator()(std::FILE* fp) const noexcept { (void)std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// ISA-L's working memory for a level, one for each thread.
Bytes levelBuffer(int level) {
  switch (level) {
    case 1: return Bytes(ISAL_DEF_LVL1_DEFAULT);
    case 2: return Bytes(ISAL_DEF_LVL2_DEFAULT);
    case 3: return Bytes(ISAL_DEF_LVL3_DEFAULT);
    default: return {};
  }
}

// One whole gzip member for `in` at the start of `out`, which only grows: its length, 0 when
// ISA-L fails.
std::size_t compressMember(const Bytes& in, Bytes& out, int level, Bytes& work) {
  // Stored blocks cost 5 bytes in 65535, the member's header and trailer 18: the first try fits
  // all but input that no level can shrink.
  for (const std::size_t room : {in.size() + in.size() / 8 + 4096, 2 * in.size() + 65536}) {
    if (out.size() < room) out.resize(room);
    isal_zstream stream{};  // fields that init leaves alone must not vary the output
    isal_deflate_stateless_init(&stream);
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = work.empty() ? nullptr : work.data();
    stream.level_buf_size = static_cast<std::uint32_t>(work.size());
    stream.gzip_flag = IGZIP_GZIP;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    stream.next_in = const_cast<std::uint8_t*>(in.data());  // ISA-L only reads it
    stream.avail_in = static_cast<std::uint32_t>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<std::uint32_t>(out.size());
    const int result = isal_deflate_stateless(&stream);
    if (result == COMP_OK) return stream.total_out;
    if (result != STATELESS_OVERFLOW) return 0;
  }
  return 0;
}

// The header as the NIfTI library writes it, extensions and padding up to the voxels
// included, caught in a temporary file that the library opens by its descriptor's name.
bool headerBytes(nifti_image* nim, Bytes& header) {
  const File caught(std::tmpfile());
  if (!caught) return false;
  const std::string name = "/dev/fd/" + std::to_string(fileno(caught.get()));
  Znz written(nifti_image_write_hdr_img2(nim, 2, "wb", znzopen(name.c_str(), "wb", 0), nullptr));
  if (!written || !written.close()) return false;  // 2 above: the header only, left open
  const auto length = static_cast<std::size_t>(std::max<std::int64_t>(nim->iname_offset, 0));
  header.assign(length, 0);  // what the library skipped over reads as zeros in OUT.nii too
  std::rewind(caught.get());
  (void)std::fread(header.data(), 1, header.size(), caught.get());  // short: zeros follow
  return std::ferror(caught.get()) == 0 && std::fgetc(caught.get()) == EOF;
}

// OUT.nii: the NIfTI library's own stream.
class PlainOutput final : public NiftiOutput {
 public:
  explicit PlainOutput(znzFile fp) : fp_(fp) {}
  bool write(const void* data, std::size_t bytes) override {
    return nifti_write_buffer(fp_.get(), data, static_cast<std::int64_t>(bytes)) ==
           static_cast<std::int64_t>(bytes);
  }
  bool close() override { return fp_.close(); }

 private:
  Znz fp_;
};

// OUT.nii.gz. The caller's thread fills a member's input while the pool compresses the
// members before it; a ring of twice as many members as threads bounds the memory.
class GzipOutput final : public NiftiOutput {
 public:
  GzipOutput(File file, int level, unsigned threads)
      : file_(std::move(file)), level_(level), slots_(std::max(2U, 2 * threads)) {
    if (threads > 1) {
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } else {
      work_ = levelBuffer(level_);
    }
  }
  GzipOutput(const GzipOutput&) = delete;
  GzipOutput& operator=(const GzipOutput&) = delete;
  ~GzipOutput() override { stop(); }

  bool write(const void* data, std::size_t bytes) override {
    const auto* from = static_cast<const std::uint8_t*>(data);
    while (bytes > 0 && ok_) {
      Slot& slot = slots_[filling_];
      if (slot.in.capacity() < kMember) slot.in.reserve(kMember);
      const std::size_t take = std::min(bytes, kMember - slot.in.size());
      slot.in.insert(slot.in.end(), from, from + take);
      from += take;
      bytes -= take;
      if (slot.in.size() == kMember) submit();
    }
    return ok_;
  }

  bool close() override {
    if (!file_) return false;
    if (ok_ && (!slots_[filling_].in.empty() || !anyMember_)) submit();  // at least one member
    for (std::size_t k = 0; k < slots_.size() && ok_; ++k) {
      collect((filling_ + k) % slots_.size());
    }
    stop();
    const bool closed = std::fclose(file_.release()) == 0;
    return ok_ && closed;
  }

 private:
  enum class State { free, queued, done };
  struct Slot {
    Bytes in;
    Bytes out;
    std::size_t length = 0;  // of the member at the start of out; 0 when it failed
    State state = State::free;
  };

  void submit() {
    anyMember_ = true;
    Slot& slot = slots_[filling_];
    if (workers_.empty()) {
      slot.length = compressMember(slot.in, slot.out, level_, work_);
      slot.state = State::done;
    } else {
      const std::lock_guard lock(mutex_);
      slot.state = State::queued;
      queue_.push_back(filling_);
      wake_.notify_one();
    }
    filling_ = (filling_ + 1) % slots_.size();
    collect(filling_);  // the oldest member, written before its slot takes new input
  }

  // Waits for the member in slot k, if any, and appends it to the file.
  void collect(std::size_t k) {
    Slot& slot = slots_[k];
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return slot.state != State::queued; });
    }
    if (slot.state == State::free) return;
    if (slot.length == 0) {
      errno = ENOMEM;  // ISA-L fails only on memory it cannot have
      ok_ = false;
    } else if (std::fwrite(slot.out.data(), 1, slot.length, file_.get()) != slot.length) {
      ok_ = false;
    }
    slot.in.clear();
    slot.state = State::free;
  }

  void work() {
    Bytes work = levelBuffer(level_);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Slot& slot = slots_[queue_.front()];
      queue_.pop_front();
      lock.unlock();
      const std::size_t length = compressMember(slot.in, slot.out, level_, work);
      lock.lock();
      slot.length = length;
      slot.state = State::done;
      done_.notify_all();
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  File file_;
  int level_;
  std::vector<Slot> slots_;
  std::size_t filling_ = 0;
  bool ok_ = true;
  bool anyMember_ = false;
  Bytes work_;  // ISA-L's memory when the caller's thread compresses alone
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::size_t> queue_;
  bool stopping_ = false;
};

unsigned coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

unsigned gzipThreads(unsigned threads) {
  return threads != 0 ? threads : std::min(coresAvailable(), kMostThreads);
}

std::unique_ptr<NiftiOutput> openNiftiOutput(nifti_image* nim, const GzipOptions& gzip) {
  const std::string name = nim->fname != nullptr ? nim->fname : "";
  if (!name.ends_with(".gz")) {
    errno = 0;
    znzFile fp = nifti_image_write_hdr_img(nim, 2, "wb");  // 2: the header only, left open
    if (znz_isnull(fp)) return nullptr;
    return std::make_unique<PlainOutput>(fp);
  }
  Bytes header;
  errno = 0;
  if (!headerBytes(nim, header)) return nullptr;
  File file(std::fopen(name.c_str(), "wb"));
  if (!file) return nullptr;
  auto out = std::make_unique<GzipOutput>(std::move(file), gzip.level, gzipThreads(gzip.threads));
  if (!out->write(header.data(), header.size())) return nullptr;
  return out;
}

}  // namespace kestio
