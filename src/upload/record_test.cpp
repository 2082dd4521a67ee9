/*
 * Pins down the resume record: the file name made from an upload ID, the text that is written and
 * accepted or refused, and loading and storing on the real disk. The name and codec tests run
 * tables of cases through pure functions. The RecordFile fixture moves the process into a
 * temporary directory, because record names are relative to the working directory. Failures are
 * checked by their message text, with the system's own wording taken from the support helpers.
 */
#include "upload/record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace hoistr::upload {

// Stands outside the unnamed namespace because gtest finds it by the argument's type.
// PrintToString quotes the texts, so empty ones and control bytes stay visible in a failure.
void PrintTo(const Part& p, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(p.UploadID) << ", "
      << ::testing::PrintToString(p.FileDigest) << ", " << p.PartNr << ", "
      << ::testing::PrintToString(p.Digest) << "}";
}

namespace {

using Parts = std::map<std::string, Part>;

// A set of one part stored under its own part key.
Parts keyed(std::initializer_list<Part> parts) {
  Parts out;
  // The key joins UploadID, FileDigest and Digest, as the "one part" case below spells out. The
  // part number is not in it, so parts that differ only in number would overwrite each other here.
  for (const Part& p : parts) out[partKey(p)] = p;
  return out;
}

TEST(RecordFileName, OrdinaryIDsAreKeptAndPathCharactersReplaced) {
  // The name on Linux, and on Windows where it differs: a name that Windows keeps
  // as one regular file in the working directory.
  const struct {
    // An empty windows field means that the name is the same on both platforms. The ID with a NUL
    // is built with an explicit length, since a plain literal would end at the NUL and test only
    // "a".
    std::string id, name, windows;
  } cases[] = {
      {"abcd123-ef", "abcd123-ef.json", ""},
      {"", ".json", ""},
      {"zürich<&>", "zürich<&>.json", "zürich_&_.json"},
      {"...", "....json", ""},
      {".a", ".a.json", ""},
      {"a b", "a b.json", ""},
      {"a\\b", "a_b.json", ""},
      {"c:x", "c_x.json", ""},
      {"../up", ".._up.json", ""},
      {std::string("a\0b", 3), "a_b.json", ""},
      // Still ordinary names in the working directory.
      {".", "..json", ""},
      {"..", "...json", ""},
      // Device names and the characters Windows forbids.
      {"AUX", "AUX.json", "_AUX.json"},
      {"con.txt", "con.txt.json", "_con.txt.json"},
      {"NUL ", "NUL .json", "_NUL .json"},
      {"a?b", "a?b.json", "a_b.json"},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    const std::string& expected = c.windows.empty() ? c.name : c.windows;
#else
    const std::string& expected = c.name;
#endif
    EXPECT_EQ(recordFileName(c.id), expected) << ::testing::PrintToString(c.id);
  }
}

// Written form, and what reading it back gives (the same set, except that bytes
// that are not UTF-8 come back as U+FFFD).
TEST(Record, WritesTheExactCompactFormAndReadsItBack) {
  // The codec does not look at the form of a digest; elsewhere in these tables it is "d" or empty.
  const std::string d64(64, 'd'), f64(64, 'f');
  const struct {
    const char* what;
    Parts parts;
    std::string written;
    // Left out when reading gives back exactly the parts written; only the case with invalid UTF-8
    // loses information and needs its own set.
    std::optional<Parts> readBack;
  } cases[] = {
      {"empty set", {}, "{}", std::nullopt},
      {"one part", keyed({{"id", f64, 3, d64}}),
       "{\"id-" + f64 + "-" + d64 + "\":{\"UploadID\":\"id\",\"FileDigest\":\"" + f64 +
           "\",\"PartNr\":3,\"Digest\":\"" + d64 + "\"}}",
       std::nullopt},
      {"member order by bytes, not by part number",
       Parts{{"b", {"", "", 1, ""}},
             {"\xc3\xa9", {"", "", 2, ""}},
             {"B", {"", "", 3, ""}},
             {"a0", {"", "", 4, ""}},
             {"a", {"", "", 5, ""}}},
       "{\"B\":{\"UploadID\":\"\",\"FileDigest\":\"\",\"PartNr\":3,\"Digest\":\"\"},"
       "\"a\":{\"UploadID\":\"\",\"FileDigest\":\"\",\"PartNr\":5,\"Digest\":\"\"},"
       "\"a0\":{\"UploadID\":\"\",\"FileDigest\":\"\",\"PartNr\":4,\"Digest\":\"\"},"
       "\"b\":{\"UploadID\":\"\",\"FileDigest\":\"\",\"PartNr\":1,\"Digest\":\"\"},"
       "\"\xc3\xa9\":{\"UploadID\":\"\",\"FileDigest\":\"\",\"PartNr\":2,\"Digest\":\"\"}}",
       std::nullopt},
      {"HTML characters, U+2028 and U+2029 escaped; other non-ASCII as UTF-8",
       Parts{{"<a>&b", {"zürich \xe2\x80\xa8\xe2\x80\xa9 日本 😀", "", 0, ""}}},
       "{\"\\u003ca\\u003e\\u0026b\":{\"UploadID\":\"zürich \\u2028\\u2029 日本 😀\","
       "\"FileDigest\":\"\",\"PartNr\":0,\"Digest\":\"\"}}",
       std::nullopt},
      {"short escapes and \\u00XX for other control bytes; DEL as is",
       Parts{{std::string("\x01\x1f\b\f\n\r\t\"\\\x7f/\0", 12), {"", "", -1, ""}}},
       "{\"\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\\x7f/\\u0000\":{\"UploadID\":\"\","
       "\"FileDigest\":\"\",\"PartNr\":-1,\"Digest\":\"\"}}",
       std::nullopt},
      {"each byte outside valid UTF-8 as \\ufffd",
       Parts{{"k",
              {"a\xff"
               "b\xe2\x82"
               "c",
               "\xed\xa0\x80|\xc0\xaf|\xf4\x90\x80\x80", 9223372036854775807, "\x80\xc3\xa9"}}},
       "{\"k\":{\"UploadID\":\"a\\ufffdb\\ufffd\\ufffdc\","
       "\"FileDigest\":\"\\ufffd\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd\\ufffd\","
       "\"PartNr\":9223372036854775807,\"Digest\":\"\\ufffd\xc3\xa9\"}}",
       Parts{{"k",
              {"a\xef\xbf\xbd"
               "b\xef\xbf\xbd\xef\xbf\xbd"
               "c",
               "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|"
               "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
               9223372036854775807, "\xef\xbf\xbd\xc3\xa9"}}}},
      {"smallest part number", Parts{{"k", {"", "", INT64_MIN, ""}}},
       "{\"k\":{\"UploadID\":\"\",\"FileDigest\":\"\",\"PartNr\":-9223372036854775808,"
       "\"Digest\":\"\"}}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string written = encodeRecord(c.parts);
    EXPECT_EQ(written, c.written);
    auto read = decodeRecord(written);
    // Ends the whole test, not just this case, because the next line takes the value out of the
    // result.
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.readBack.value_or(c.parts));
  }
}

TEST(Record, ReadsWhatAnyWriterMayHaveWritten) {
  const struct {
    const char* what;
    // A later duplicate member replaces the earlier one whole and is not merged with it: "k" first
    // has an UploadID and PartNr 1, then only a Digest, and ends with an empty ID and 0. The bytes
    // \xc5\xbf are the long s, which foldName turns into "s", so that name matches Digest. The
    // PartNr inside Extra lies deeper than a part's own fields and is passed over, although its
    // type would be wrong.
    std::string content;
    Parts parts;
  } cases[] = {
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"white space around", " \t\r\n{ \"k\" : null }\n\n", Parts{{"k", {}}}},
      {"a null member is a part with empty fields", "{\"k\":null}", Parts{{"k", {}}}},
      {"null and absent fields stay empty",
       "{\"k\":{\"UploadID\":null,\"PartNr\":null,\"Digest\":\"d\"}}",
       Parts{{"k", {"", "", 0, "d"}}}},
      {"a later duplicate member wins",
       "{\"k\":{\"UploadID\":\"first\",\"PartNr\":1},\"j\":{},\"k\":{\"Digest\":\"second\"}}",
       Parts{{"k", {"", "", 0, "second"}}, {"j", {}}}},
      {"a later duplicate field wins", "{\"k\":{\"PartNr\":1,\"PartNr\":2}}",
       Parts{{"k", {"", "", 2, ""}}}},
      {"other letter case",
       "{\"k\":{\"uploadid\":\"u\",\"FILEDIGEST\":\"f\",\"partNR\":7,\"DiGe\xc5\xbft\":\"d\"}}",
       Parts{{"k", {"u", "f", 7, "d"}}}},
      {"the exact name wins over other letter case, before or after it",
       "{\"a\":{\"digest\":\"x\",\"Digest\":\"exact\"},\"b\":{\"Digest\":\"exact\","
       "\"DIGEST\":\"y\"}}",
       Parts{{"a", {"", "", 0, "exact"}}, {"b", {"", "", 0, "exact"}}}},
      {"extra members are ignored",
       "{\"k\":{\"UploadID\":\"u\",\"Extra\":[1,{\"PartNr\":\"x\"}],\"PartNr\":2,\"Size\":5}}",
       Parts{{"k", {"u", "", 2, ""}}}},
      {"escapes are undone in names and values",
       "{\"a\\u003cb\\u0000\\ud83d\\ude00\\/\":{\"UploadID\":\"\\u00fc\\n\"}}",
       Parts{{std::string("a<b\0\xf0\x9f\x98\x80/", 9), {"\xc3\xbc\n", "", 0, ""}}}},
      {"part number range", "{\"a\":{\"PartNr\":-0},\"b\":{\"PartNr\":-9223372036854775808}}",
       Parts{{"a", {"", "", 0, ""}}, {"b", {"", "", INT64_MIN, ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = decodeRecord(c.content);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.parts);
  }
}

// What a member holds beyond its fields is skipped, not built, however deep; a
// record of many parts reads back whole.
TEST(Record, ReadsLargeAndDeepRecords) {
  // Code that recursed once per level could run out of stack at this depth.
  const size_t depth = 1'000'000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto read =
      decodeRecord("{\"k\":{\"Extra\":" + deep + ",\"PartNr\":3},\"j\":{\"PARTNR\":" + deep + "}}");
  ASSERT_FALSE(read);
  // "k" comes first and passes, since its deep value sits under a name that is no field. PARTNR
  // does match a field, so the reader keeps an empty array in its place, enough to name the type.
  // The message uses the field's own spelling, not the input's.
  EXPECT_EQ(read.error().message(), "member \"j\": \"PartNr\" is an array, not a number");

  Parts many;
  for (int64_t n = 1; n <= 20'000; ++n) {
    // The digest carries the number because partKey leaves PartNr out; with equal digests all
    // 20,000 parts would fall together into one.
    Part p{"id", std::string(64, 'f'), n, std::to_string(n)};
    many[partKey(p)] = p;
  }
  auto back = decodeRecord(encodeRecord(many));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == many);
}

TEST(Record, RefusesWhatIsNotOneObjectOfParts) {
  const struct {
    const char* what;
    // 1e2 is refused although it is a whole number: the JSON reader delivers anything with an
    // exponent as floating point, and it is printed back as 100.0. 9223372036854775808 is one more
    // than the largest signed value but still fits an unsigned one, so it gets the other range
    // message. The digest given as true fails even though the exact name decides the field,
    // because decodePart checks it against a scratch part.
    std::string content;
    std::string message;  // empty: the JSON reader's own message
  } cases[] = {
      {"empty file", "", ""},
      {"only white space", " \n", ""},
      {"trailing text", "{} x", ""},
      {"two values", "{}{}", ""},
      {"a comment", "{/* c */}", ""},
      {"bytes that are not UTF-8", "{\"k\xff\":{}}", ""},
      {"byte order mark", "\xef\xbb\xbf{}", "invalid character at the start: a byte order mark"},
      {"array", "[]", "the record is an array, not an object"},
      {"string", "\"{}\"", "the record is a string, not an object"},
      {"number", "5", "the record is a number, not an object"},
      {"member of the wrong type", "{\"ok\":{},\"k\\n\":5}",
       "member \"k\\n\": a number, not an object"},
      {"member that is an array", "{\"k\":[]}", "member \"k\": an array, not an object"},
      {"text for the part number", "{\"k\":{\"PartNr\":\"3\"}}",
       "member \"k\": \"PartNr\" is a string, not a number"},
      {"fraction", "{\"k\":{\"PartNr\":1.5}}",
       "member \"k\": \"PartNr\" 1.5 is not a whole number in the signed 64-bit range"},
      {"exponent", "{\"k\":{\"PartNr\":1e2}}",
       "member \"k\": \"PartNr\" 100.0 is not a whole number in the signed 64-bit range"},
      {"past the signed 64-bit range", "{\"k\":{\"PartNr\":9223372036854775808}}",
       "member \"k\": \"PartNr\" 9223372036854775808 is past the signed 64-bit range"},
      {"number for a text", "{\"k\":{\"Digest\":5}}",
       "member \"k\": \"Digest\" is a number, not a string"},
      {"wrong type in other letter case beside the exact name",
       "{\"k\":{\"Digest\":\"d\",\"digest\":true}}",
       "member \"k\": \"Digest\" is a boolean, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = decodeRecord(c.content);
    ASSERT_FALSE(read);
    if (c.message.empty()) {
      // The library puts a tag in square brackets before this text, so the match also shows that
      // readerMessage has cut it off.
      EXPECT_TRUE(read.error().message().starts_with("parse error at line "))
          << read.error().message();
    } else {
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
}

// Loading and storing in the working directory, where the record lives.
class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so it has to be put back for the tests
    // that follow.
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  // gtest calls this before it destroys the fixture, so the process has left the temporary
  // directory by the time dir goes away. Windows does not delete a directory that is a process's
  // current one.
  void TearDown() override { std::filesystem::current_path(previous); }

  testing::TempDir dir;
  std::filesystem::path previous;
  // Loads and stores against the real disk.
  Error load() { return loadUploadedParts(platform::realFileSystem(), id, parts); }
  // Like load, this works on the id and parts members, so a test turns to another record by
  // assigning id.
  std::pair<std::string, Error> store() {
    return storeUploadedParts(platform::realFileSystem(), id, parts);
  }

  std::string id = "abc";
  RecordedParts parts;
  // The digests differ so that the two parts get separate keys. The map puts "abc-f-d1" before
  // "abc-f-d2", whatever the order here.
  const Parts someParts = keyed({{"abc", "f", 2, "d2"}, {"abc", "f", 1, "d1"}});
};

TEST_F(RecordFile, StoresAndLoadsTheSet) {
  parts.replace(someParts);
  auto [name, err] = store();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(name, "abc.json");
  EXPECT_EQ(testing::readFile(dir.file("abc.json")), encodeRecord(someParts));

  // Emptied first, so that the parts compared below can only have come from the file.
  parts.replace({});
  ASSERT_TRUE(load().ok());
  EXPECT_EQ(parts.snapshot(), someParts);

  // A path character in the ID still gives one file in this directory.
  id = "../x:y";
  // Both '/' and ':' become '_', while the leading dots stay.
  EXPECT_EQ(store().first, ".._x_y.json");
  parts.replace({});
  ASSERT_TRUE(load().ok());
  EXPECT_EQ(parts.snapshot(), someParts);
  // The parts still carry the UploadID "abc": neither storing nor loading compares it with the ID
  // that names the file.
  EXPECT_EQ(testing::readFile(dir.file(".._x_y.json")), encodeRecord(someParts));
}

TEST_F(RecordFile, LoadsTheEmptySetWithoutErrorWhenThereIsNoRecord) {
  // The null pointer has to come first, because each later round leaves an abc.json behind.
  for (const char* content : {(const char*)nullptr, "null", "{}", " {}\n"}) {
    if (content) testing::writeFile(dir.file("abc.json"), content);
    // Filled beforehand, so that an empty set afterwards shows that loading cleared it.
    parts.replace(someParts);
    Error err = load();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(parts.snapshot().empty()) << (content ? content : "no file");
  }
}

TEST_F(RecordFile, AnUnusableRecordLeavesTheSetEmptyAndSaysWhy) {
  const struct {
    std::string id;
    std::optional<std::string> content;  // nullopt: a directory in the record's place
    // Only the start of the message, since the JSON reader's own wording may follow. The text
    // {"x": has five characters, so its sudden end is reported at column 6. In the second case
    // "ok" is decoded before "bad" fails, yet it must not reach the set. A directory passes the
    // check for existence and fails only when it is read, hence "load" and not "check".
    std::string message;
  } cases[] = {
      {"abc", "{\"x\":", "failed to parse metadata: parse error at line 1, column 6: "},
      {"abc", "{\"ok\":{\"PartNr\":1},\"bad\":[]}",
       "failed to parse metadata: member \"bad\": an array, not an object"},
      {"abc", std::nullopt,
       "failed to load metadata file: " + testing::wholeDirectoryReadFailure("abc.json")},
#ifndef _WIN32
      // A name longer than a file system allows: wine answers for it as for a
      // missing file, Windows by its length; this case is POSIX's.
      {std::string(300, 'x'), "{}",
       "failed to check metadata file: stat " + std::string(300, 'x') +
           ".json: " + testing::kNameTooLong},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // An earlier round may have left a file or a directory here; remove_all takes away either and
    // accepts that there is none.
    std::filesystem::remove_all(dir.file("abc.json"));
    // The test could not create a file with the long name either. That case already fails at the
    // existence check, so its content plays no part.
    if (c.id.size() < 255) {
      if (c.content) {
        testing::writeFile(dir.file("abc.json"), *c.content);
      } else {
        std::filesystem::create_directory(dir.file("abc.json"));
      }
    }
    id = c.id;
    parts.replace(someParts);
    Error err = load();
    EXPECT_TRUE(err.message().starts_with(c.message)) << err.message();
    EXPECT_TRUE(parts.snapshot().empty());
  }
}

TEST_F(RecordFile, AFailedStoreKeepsWhatIsInThePlaceOfTheRecord) {
  // A file cannot be renamed over a directory, so the store fails at its last step, after the
  // temporary file was written.
  std::filesystem::create_directory(dir.file("abc.json"));
  parts.replace(someParts);
  auto [name, err] = store();
  EXPECT_EQ(name, "abc.json");
  // The text between this start and the ".tmp" below is left open; only the two ends of the
  // temporary name are pinned.
  EXPECT_TRUE(err.message().starts_with("failed to store metadata: rename .abc.json."))
      << err.message();
  EXPECT_TRUE(err.message().ends_with(".tmp to abc.json: " + testing::kRenameOverDirectory))
      << err.message();
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("abc.json")));
  // Storing works from a snapshot, so a failure leaves the set in memory complete.
  EXPECT_EQ(parts.snapshot(), someParts);

  id = std::string(300, 'x');
  std::tie(name, err) = store();
  // The name is returned even when the store fails, so the caller can still say which file was
  // meant.
  EXPECT_EQ(name, std::string(300, 'x') + ".json");
#ifndef _WIN32
  EXPECT_TRUE(err.message().ends_with(": " + testing::kNameTooLong)) << err.message();
#else
  EXPECT_FALSE(err.ok());  // the wording differs between wine and Windows
#endif
}

}  // namespace
}  // namespace hoistr::upload
