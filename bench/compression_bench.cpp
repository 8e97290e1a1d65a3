// Compression throughput, in two forms.
//
//   compression_bench [FILE] [--block N] [--repeat N]
//   compression_bench --tools [--text-size N] [--binary-size N] [--repeat N]
//
// The table form codes one buffer with every algorithm and mode through the engine's dispatcher
// and prints compression and decompression speed (MB/s of plain data) and the ratio. Without
// FILE the buffer is 1 MiB of generated text. With --block the buffer is coded in blocks of N
// bytes, as BLOB streams do (default: the whole file at once).
//
// The --tools form sets our zlib and bzip2 against the system's gzip and bzip2 programs on the
// same data: generated text (20 MB by default) and generated binary records (9 MB). For each it
// times our CompressBuffer/DecompressBuffer on the whole buffer in this process, and, in the same
// run, the programs spawned on the same bytes (`gzip -6 -c`, `gzip -d -c`, `bzip2 -9 -c`,
// `bzip2 -d -c`, input from a temporary file, output to /dev/null except when compressing).
// Every figure is the least processor time (user and system, which a busy machine disturbs less
// than wall time) of --repeat runs (default 5). The c/c and d/d columns are ours divided by the
// program's, so below 1 means we are faster; ratio is plain over our compressed size, and size/s
// our compressed size over the program's. The programs' times include their start and their
// file reading; ours are the codec calls alone, each decompression into a new buffer of fresh
// pages. For whole-process figures time `adbtool decompress` against the programs instead.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "blob/compression.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<uint8_t> GeneratedText(size_t size) {
  static const char* kWords[] = {"the ",   "page ",  "record ", "index ",  "block ", "of ",
                                 "table ", "field ", "value ",  "stream ", "\n"};
  std::mt19937 rng(42);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const char* w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
  }
  out.resize(size);
  return out;
}

// A small generator of our own, so the data is the same bytes on every platform and library.
class TRandom {
 public:
  explicit TRandom(uint64_t seed) : FState(seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

 private:
  uint64_t FState;
};

// Prose-like text: a vocabulary of made-up words chosen with a Zipf-like skew, sentences with
// capitals, commas and numbers, lines wrapped near 72 columns and blank lines between paragraphs.
// The codecs see about the redundancy of ordinary documents (gzip -6 gets about 2.6:1).
std::vector<uint8_t> ProseText(size_t size) {
  TRandom rng(20261217);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 6000; ++i) {
    std::string w;
    const int length = 1 + static_cast<int>(rng.Below(4) + rng.Below(5) + rng.Below(4));
    for (int j = 0; j < length; ++j) {
      static const char kLetters[] = "etaoinshrdlucmfwypvbgkjqxz";
      // Frequent letters more often: the lower of two draws.
      w.push_back(kLetters[std::min(rng.Below(26), rng.Below(26))]);
    }
    vocabulary.push_back(w);
  }
  std::string out;
  out.reserve(size + 128);
  size_t column = 0;
  bool capital = true;
  while (out.size() < size) {
    // Zipf-like: the product of two draws favours the first words strongly.
    const uint32_t index = rng.Below(78) * rng.Below(78);
    std::string word = index % 97 == 5 ? std::to_string(rng.Below(100000)) : vocabulary[index];
    if (capital) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    capital = false;
    const uint32_t mark = rng.Below(100);
    if (mark < 7) {
      word += '.';
      capital = true;
    } else if (mark < 13) {
      word += ',';
    }
    if (column + word.size() + 1 > 72) {
      out += '\n';
      column = 0;
      if (capital && rng.Below(6) == 0) out += '\n';
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  out.resize(size);
  return {out.begin(), out.end()};
}

void PutLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Binary records as a database file holds them: 4 KiB pages of fixed-layout rows (a rising key,
// a timestamp with small steps, a status from a few values, an amount with two decimals, a short
// name from a list, zero padding), with one page in eight of noise for data that was already
// compressed or encrypted.
std::vector<uint8_t> BinaryRecords(size_t size) {
  TRandom rng(9000000);
  static const char* kNames[] = {"north",   "south",   "east",    "west",   "central",
                                 "harbour", "airport", "station", "market", "bridge"};
  std::vector<uint8_t> out;
  out.reserve(size + 8192);
  uint64_t key = 1;
  uint64_t stamp = 1'700'000'000'000ull;
  while (out.size() < size) {
    const size_t pageEnd = out.size() + 4096;
    if (rng.Below(8) == 0) {
      while (out.size() < pageEnd) PutLE(out, rng.Next(), 8);
      continue;
    }
    PutLE(out, 0x50414745u, 4);  // page header: a tag, a number and a row count
    PutLE(out, out.size() / 4096, 4);
    PutLE(out, 0, 8);
    while (out.size() + 48 <= pageEnd) {
      key += 1 + rng.Below(3);
      stamp += rng.Below(5000);
      PutLE(out, key, 8);
      PutLE(out, stamp, 8);
      PutLE(out, rng.Below(4), 2);
      PutLE(out, static_cast<uint64_t>(rng.Below(2000000)), 4);  // cents
      const char* name = kNames[rng.Below(std::size(kNames))];
      const size_t length = std::strlen(name);
      out.push_back(static_cast<uint8_t>(length));
      out.insert(out.end(), name, name + length);
      out.insert(out.end(), 48 - 23 - length, 0);
    }
    out.resize(pageEnd, 0);
  }
  out.resize(size);
  return out;
}

// Processor time (user and system) of this process so far.
double OwnCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs `args` with standard input and output redirected to files and returns its processor time
// (user and system); negative when it could not run or did not exit with 0.
double RunProgram(const std::vector<std::string>& args, const std::string& input,
                  const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Our codec call's processor time; negative when it fails.
template <typename Call>
double OwnRun(Call&& call) {
  const double start = OwnCpuSeconds();
  if (!call()) return -1;
  return OwnCpuSeconds() - start;
}

// The least of `repeat` measurements; negative when one fails.
template <typename Measure>
double Best(int repeat, Measure&& measure) {
  double best = 1e30;
  for (int r = 0; r < repeat; ++r) {
    const double seconds = measure();
    if (seconds < 0) return -1;
    best = std::min(best, seconds);
  }
  return best;
}

bool WriteFile(const std::string& name, const std::vector<uint8_t>& data) {
  std::ofstream f(name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string Ratio(double ours, double theirs) {
  if (ours < 0 || theirs <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ours / theirs);
  return text;
}

int RunAgainstTools(size_t textSize, size_t binarySize, int repeat) {
  using namespace vev;
  // Large buffers always get fresh pages from the system, as in a program's single run, instead
  // of the pages of the run before that the allocator would otherwise keep and hand out again.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A folder of our own under TMPDIR (or /tmp) for the programs' files, removed at the end.
  std::string folder =
      std::filesystem::temp_directory_path().string() + "/compression_bench.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf(
      "least of %d processor times (user + system) in seconds; c/c, d/d = ours / program's\n",
      repeat);
  std::printf(
      "(below 1: we are faster); ours: codec calls in this process; programs: whole runs\n\n");
  std::printf("%-7s %9s %-8s %6s %9s %9s %6s %9s %9s %6s %7s\n", "data", "bytes", "codec", "ratio",
              "our-c", "prog-c", "c/c", "our-d", "prog-d", "d/d", "size/s");

  struct TCase {
    const char* Data;
    TVEVCompressionAlgorithm Algorithm;
    uint8_t Mode;
    const char* Program;
    const char* Level;
  };
  const TCase cases[] = {{"text", acaZLIB, 6, "gzip", "-6"},
                         {"text", acaBZIP, 9, "bzip2", "-9"},
                         {"binary", acaZLIB, 6, "gzip", "-6"},
                         {"binary", acaBZIP, 9, "bzip2", "-9"}};
  int status = 0;
  for (const TCase& c : cases) {
    const bool text = std::strcmp(c.Data, "text") == 0;
    const std::vector<uint8_t> plain = text ? ProseText(textSize) : BinaryRecords(binarySize);
    const std::string plainFile = folder + "/plain";
    const std::string packedFile = folder + "/packed";
    if (!WriteFile(plainFile, plain)) {
      std::fprintf(stderr, "cannot write %s\n", plainFile.c_str());
      status = 1;
      break;
    }
    std::vector<uint8_t> packed;
    const double ourCompress = Best(repeat, [&] {
      return OwnRun([&] { return CompressBuffer(c.Algorithm, c.Mode, plain, packed); });
    });
    // A new output each time, as a program's run has: its pages are fresh memory.
    bool same = true;
    const double ourDecompress = Best(repeat, [&] {
      std::vector<uint8_t> back;
      const double seconds =
          OwnRun([&] { return DecompressBuffer(c.Algorithm, packed, plain.size(), back); });
      same = same && back == plain;
      return seconds;
    });
    const std::string program = c.Program;
    const double theirCompress = Best(repeat, [&] {
      return RunProgram({program, c.Level, "-c"}, plainFile, packedFile);
    });
    const double theirDecompress = Best(repeat, [&] {
      return RunProgram({program, "-d", "-c"}, packedFile, "/dev/null");
    });
    const size_t theirSize = ReadFile(packedFile).size();
    std::printf("%-7s %9zu %-8s %6.2f %9.3f %9.3f %6s %9.3f %9.3f %6s %7.3f\n", c.Data,
                plain.size(),
                (CompressionAlgorithmName(c.Algorithm) + "-" + std::to_string(c.Mode)).c_str(),
                packed.empty() ? 0.0 : static_cast<double>(plain.size()) / packed.size(),
                ourCompress, theirCompress, Ratio(ourCompress, theirCompress).c_str(),
                ourDecompress, theirDecompress, Ratio(ourDecompress, theirDecompress).c_str(),
                theirSize > 0 ? static_cast<double>(packed.size()) / theirSize : 0.0);
    if (ourCompress < 0 || ourDecompress < 0 || !same) {
      std::fprintf(stderr, "our %s failed\n", CompressionAlgorithmName(c.Algorithm).c_str());
      status = 1;
    }
    if (theirDecompress < 0) std::fprintf(stderr, "%s could not run\n", c.Program);
  }
  std::filesystem::remove_all(folder);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vev;
  std::string file;
  size_t block = 0;
  int repeat = 0;
  bool tools = false;
  size_t textSize = 20'000'000;
  size_t binarySize = 9'000'000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--block" && i + 1 < argc) {
      block = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tools") {
      tools = true;
    } else if (a == "--text-size" && i + 1 < argc) {
      textSize = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--binary-size" && i + 1 < argc) {
      binarySize = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--help") {
      std::printf(
          "usage: compression_bench [FILE] [--block N] [--repeat N]\n"
          "       compression_bench --tools [--text-size N] [--binary-size N] [--repeat N]\n");
      return 0;
    } else {
      file = a;
    }
  }
  if (tools) return RunAgainstTools(textSize, binarySize, repeat > 0 ? repeat : 5);
  if (repeat == 0) repeat = 3;

  std::vector<uint8_t> data;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (data.empty()) {
    file = "(generated text)";
    data = GeneratedText(1 << 20);
  }
  if (block == 0 || block > data.size()) block = data.size();
  std::printf("input: %s, %zu bytes, blocks of %zu bytes, best of %d\n\n", file.c_str(),
              data.size(), block, repeat);
  std::printf("%-5s %4s %12s %12s %8s\n", "alg", "mode", "comp MB/s", "decomp MB/s", "ratio");

  for (auto alg : {acaZLIB, acaBZIP, acaPPM}) {
    for (int mode = 0; mode <= 9; ++mode) {
      double bestComp = 1e30, bestDecomp = 1e30;
      size_t packedSize = 0;
      bool ok = true;
      for (int r = 0; r < repeat && ok; ++r) {
        std::vector<std::vector<uint8_t>> packed;
        auto t0 = Clock::now();
        for (size_t at = 0; at < data.size() && ok; at += block) {
          std::span<const uint8_t> part(data.data() + at, std::min(block, data.size() - at));
          packed.emplace_back();
          ok = CompressBuffer(alg, static_cast<uint8_t>(mode), part, packed.back());
        }
        auto t1 = Clock::now();
        if (!ok) break;
        packedSize = 0;
        std::vector<uint8_t> out;
        for (size_t i = 0; i < packed.size() && ok; ++i) {
          size_t expect = std::min(block, data.size() - i * block);
          ok = DecompressBuffer(alg, packed[i], expect, out) && out.size() == expect;
          packedSize += packed[i].size();
        }
        auto t2 = Clock::now();
        bestComp = std::min(bestComp, Seconds(t1 - t0));
        bestDecomp = std::min(bestDecomp, Seconds(t2 - t1));
      }
      std::string name = CompressionAlgorithmName(alg);
      if (!ok) {
        std::printf("%-5s %4d %12s %12s %8s\n", name.c_str(), mode, "invalid", "-", "-");
        continue;
      }
      double mb = static_cast<double>(data.size()) / 1e6;
      std::printf("%-5s %4d %12.1f %12.1f %8.3f\n", name.c_str(), mode, mb / bestComp,
                  mb / bestDecomp, static_cast<double>(data.size()) / packedSize);
    }
  }
  return 0;
}
