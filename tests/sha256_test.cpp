// Tests for the streamed SHA-256 of a file.
#include "utils/sha256.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(Sha256Test, KnownDigests) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Several read chunks, the last one partial.
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Join(c.name);
    testutil::WriteFile(path, c.content);
    utils::Result<std::string> digest = utils::FileSha256(path);
    EXPECT_FALSE(digest.error) << c.name << ": " << digest.error.text();
    EXPECT_EQ(digest.value, c.digest) << c.name;
  }
}

TEST(Sha256Test, UnreadableFiles) {
  testutil::TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Join("missing"), "open " + dir.Join("missing") + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    utils::Result<std::string> digest = utils::FileSha256(c.path);
    EXPECT_EQ(digest.error.text(), c.error);
    EXPECT_EQ(digest.value, "");
  }
}

}  // namespace
