// Tests for the digests: each kind on known inputs, and the streamed SHA-256 of a file.
#include "utils/digest.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Each kind against published values, the input given whole and in two uneven pieces.
TEST(DigestTest, KindsKnownDigests) {
  const std::string million_a(1000000, 'a');
  struct Case {
    utils::DigestKind kind;
    std::string input;
    std::string digest;
  } cases[] = {
      {utils::DigestKind::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {utils::DigestKind::kSha1, million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {utils::DigestKind::kSha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {utils::DigestKind::kSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {utils::DigestKind::kSha512, million_a,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce5"
       "77c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const Case& c : cases) {
    const std::string name =
        std::string(utils::DigestName(c.kind)) + " of " + std::to_string(c.input.size()) + " bytes";
    for (std::size_t cut : {c.input.size(), c.input.size() / 3}) {
      utils::Digest digest(c.kind);
      EXPECT_FALSE(digest.Update(c.input.data(), cut)) << name;
      EXPECT_FALSE(digest.Update(c.input.data() + cut, c.input.size() - cut)) << name;
      utils::Result<std::string> raw = digest.Finish();
      EXPECT_FALSE(raw.error) << name << ": " << raw.error.text();
      EXPECT_EQ(raw.value.size(), utils::DigestSize(c.kind)) << name;
      EXPECT_EQ(utils::Hex(raw.value), c.digest) << name;
    }
  }
}

TEST(DigestTest, FileSha256KnownDigests) {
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

TEST(DigestTest, FileSha256UnreadableFiles) {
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
