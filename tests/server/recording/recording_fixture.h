// A temporary directory with a recording path, and helpers to write, read
// and print it; shared by the recording's test files.
#ifndef ZORV_TESTS_SERVER_RECORDING_FIXTURE_H
#define ZORV_TESTS_SERVER_RECORDING_FIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recording/recording.h"

namespace zorv::testing {

namespace fs = std::filesystem;
using Bytes = std::string;

inline Bytes slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path &p, const Bytes &b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

// 2026-12-16T15:37:25.123456Z
inline constexpr std::int64_t kT0 = 1797435445LL * 1000000 + 123456;

class RecordingFixture : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zorv-recording-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "run.zrec").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the messages with arrival times kT0, kT0 + 1 s, ...
  void write(const std::vector<Bytes> &messages, std::int64_t t0 = kT0) {
    RecordingWriter w;
    std::string error;
    ASSERT_TRUE(w.open(path_, &error)) << error;
    for (std::size_t i = 0; i < messages.size(); ++i)
      ASSERT_TRUE(w.append(t0 + static_cast<std::int64_t>(i) * 1000000, messages[i].data(),
                           messages[i].size(), &error))
          << error;
    ASSERT_TRUE(w.close(&error)) << error;
  }

  // Every entry, then how the file ended; damage goes to *damage if given.
  // A damaged version word over valid entries is read as version 2, as the
  // writer's repair scan reads it.
  RecordingReader::Next read_all(std::vector<RecordingEntry> *out,
                                 std::string *error = nullptr,
                                 std::vector<RecordingDamage> *damage = nullptr) {
    RecordingReader r;
    r.read_newer_as_version_2();
    if (damage) r.on_damage([damage](const RecordingDamage &d) { damage->push_back(d); });
    std::string e;
    if (!r.open(path_, &e)) {
      ADD_FAILURE() << e;
      return RecordingReader::Next::error;
    }
    for (;;) {
      RecordingEntry entry;
      const auto next = r.next(&entry, &e);
      if (next != RecordingReader::Next::entry) {
        if (error) *error = e;
        return next;
      }
      out->push_back(std::move(entry));
    }
  }

  // print_recording's status, output and diagnostics.
  int print(std::string *out, std::string *err) {
    std::FILE *o = std::tmpfile(), *e = std::tmpfile();
    const int status = print_recording(path_, o, e);
    *out = take(o);
    *err = take(e);
    return status;
  }

  static std::string take(std::FILE *f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }

  fs::path dir_;
  std::string path_;
};

} // namespace zorv::testing

#endif
