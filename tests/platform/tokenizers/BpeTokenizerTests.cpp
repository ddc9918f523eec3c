/*
 * Tests BpeTokenizer built from a tokenizer JSON document or from a folder, through encode,
 * decode, tokenToId, idToToken and isSpecial. Small hand-written vocabularies check how merge
 * ranks and pre-tokenizer splits decide the tokens. Generated documents from makeTokenizerJson
 * check added tokens, byte decoding and round trips. A fixture in the published file shape is
 * edited member by member with nlohmann::json to show which members are read strictly and which
 * are ignored. tokensOf turns ids back into token text, so expectations read as strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/testing/TemporaryFolder.h"
#include "platform/tokenizers/BpeTokenizer.h"
#include "platform/tokenizers/testing/TokenizerFixtures.h"

using namespace platform::tokenizers;
using namespace platform::tokenizers::testing;

namespace {

// A tokenizer over a hand-made vocabulary and merge list.
std::shared_ptr<const BpeTokenizer> tokenizerOf(const std::string& vocab, const std::string& merges,
                                                const std::string& added = "[]") {
  // Builds the document by pasting strings together, so `added` has to be JSON array text.
  // add_prefix_space is false, so "abc" gets no leading space piece.
  return BpeTokenizer::fromJson(R"({"added_tokens":)" + added +
                                R"(,"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false},)"
                                R"("model":{"type":"BPE","vocab":)" +
                                vocab + R"(,"merges":)" + merges + "}}");
}

std::vector<std::string> tokensOf(const BpeTokenizer& tokenizer, const std::string& text) {
  std::vector<std::string> tokens;
  // value() throws if encode ever returns an id with no token, and that fails the calling test.
  for (const auto id : tokenizer.encode(text)) tokens.push_back(tokenizer.idToToken(id).value());
  return tokens;
}

using Tokens = std::vector<std::string>;

}  // namespace

// In "abc" both "a b" and "b c" apply, and the earlier-listed merge wins. With "b c" first, b+c
// join and no "a bc" merge exists, which gives a, bc. Reversed, it gives ab, c.
TEST(BpeTokenizer, MergesByRank) {
  const std::string vocab = R"({"a":0,"b":1,"c":2,"ab":3,"bc":4})";
  EXPECT_EQ(tokensOf(*tokenizerOf(vocab, R"(["b c","a b"])"), "abc"), (Tokens{"a", "bc"}));
  EXPECT_EQ(tokensOf(*tokenizerOf(vocab, R"(["a b","b c"])"), "abc"), (Tokens{"ab", "c"}));
  // The newer merge shape: pairs.
  EXPECT_EQ(tokensOf(*tokenizerOf(vocab, R"([["b","c"],["a","b"]])"), "abcab"),
            (Tokens{"a", "bc", "ab"}));
}

TEST(BpeTokenizer, MergesNeverCrossThePreTokenizersSplits) {
  // Without the split, the first-ranked merges would join across "it|'s" and "a| | b".
  const auto contraction =
      tokenizerOf(R"({"i":0,"t":1,"'":2,"s":3,"it":4,"'s":5,"t'":6})", R"(["t '","i t","' s"])");
  // Each piece merges on its own: "it" through "i t" and "'s" through "' s". The top-ranked "t '"
  // never sees both of its characters in one piece.
  EXPECT_EQ(tokensOf(*contraction, "it's"), (Tokens{"it", "'s"}));
  const auto spaces = tokenizerOf(R"({"a":0,"b":1,"Ġ":2,"ĠĠ":3,"Ġb":4})", R"(["Ġ Ġ","Ġ b"])");
  // The pieces are "a", "Ġ" and "Ġb". "Ġ Ġ" ranks first, but its two spaces sit in different
  // pieces.
  EXPECT_EQ(tokensOf(*spaces, "a  b"), (Tokens{"a", "Ġ", "Ġb"}));
}

// The booleans mark which added tokens are special; "<|en|><|x|>" is the one added token that is
// not.
TEST(BpeTokenizer, AddedTokensAreMatchedFirstAndDecodeToTheirText) {
  const auto tokenizer = BpeTokenizer::fromJson(
      makeTokenizerJson({"hello hello world world"}, 30,
                        {{"<|endoftext|>", true}, {"<|en|>", true}, {"<|en|><|x|>", false}}));
  const auto ids = tokenizer->encode("hello<|en|> world<|endoftext|><|en|><|x|>");
  // At the last position "<|en|><|x|>" comes out as one token even though "<|en|>" is also added,
  // so the longer added token wins there. Text between added tokens still goes through BPE, which
  // gives "Ġworld".
  EXPECT_EQ(tokensOf(*tokenizer, "hello<|en|> world<|endoftext|><|en|><|x|>"),
            (Tokens{"hello", "<|en|>", "Ġworld", "<|endoftext|>", "<|en|><|x|>"}));
  EXPECT_EQ(tokenizer->decode(ids), "hello<|en|> world<|endoftext|><|en|><|x|>");
  // Skipping removes only ids marked special, so the non-special "<|en|><|x|>" stays. The space
  // before "world" survives because it belongs to "Ġworld".
  EXPECT_EQ(tokenizer->decode(ids, /*skipSpecialTokens=*/true), "hello world<|en|><|x|>");
  EXPECT_EQ(tokenizer->tokenToId("<|en|>"), ids[1]);
  EXPECT_TRUE(tokenizer->isSpecial(ids[1]));
  EXPECT_EQ(tokenizer->tokenToId("<|fr|>"), std::nullopt);
  // An id out of range gives nullopt and does not throw.
  EXPECT_EQ(tokenizer->idToToken(1'000'000), std::nullopt);
}

TEST(BpeTokenizer, InvalidUtf8DecodesToReplacementCharacters) {
  // No phrases and no merges: only the byte alphabet is present. byteId maps a raw byte to the id
  // of its single-character token.
  const auto tokenizer = BpeTokenizer::fromJson(makeTokenizerJson({}, 0));
  const auto byteId = [&](unsigned char byte) {
    return tokenizer->tokenToId(byteLevelCharacter(byte)).value();
  };
  // "é" split over two tokens joins again; a lone lead byte and a stray continuation do not.
  EXPECT_EQ(tokenizer->decode(std::vector<std::int32_t>{byteId(0xc3), byteId(0xa9)}), "é");
  // 0xe4 starts a three-byte sequence, but 'b' follows it, so one U+FFFD stands for it and 'b' is
  // kept.
  EXPECT_EQ(tokenizer->decode(std::vector<std::int32_t>{byteId('a'), byteId(0xe4), byteId('b')}),
            "a\uFFFDb");
  // 0x80 is a continuation byte with no lead byte before it.
  EXPECT_EQ(tokenizer->decode(std::vector<std::int32_t>{byteId(0x80)}), "\uFFFD");
  // Unknown ids are left out.
  EXPECT_EQ(tokenizer->decode(std::vector<std::int32_t>{byteId('a'), 99999, -1}), "a");
}

TEST(BpeTokenizer, RoundTripsTextInManyScripts) {
  const auto tokenizer =
      BpeTokenizer::fromJson(makeTokenizerJson(samplePhrases(), 400, {{"<|endoftext|>", true}}));
  const auto strings = sampleStrings();
  // Guards against an empty fixture, which would make the loop pass trivially.
  ASSERT_GT(strings.size(), 200u);
  for (const auto& text : strings) {
    ASSERT_EQ(tokenizer->decode(tokenizer->encode(text)), text) << text;
  }
  const std::string english = "Hello world, this is a test.";
  // With 400 merges learned from the sample phrases, English text needs fewer tokens than bytes.
  EXPECT_LT(tokenizer->encode(english).size(), english.size());
}

TEST(BpeTokenizer, RefusesDocumentsOfTheWrongShape) {
  const std::string pre = R"("pre_tokenizer":{"type":"ByteLevel"})";
  // Each entry breaks one rule: not an object, a repeated token or id, an id that is not a
  // non-negative integer within 32 bits, a malformed or unknown merge, an unsupported model,
  // pre-tokenizer or normalizer, an added token that clashes with the vocabulary, is empty or has
  // no id, or no model at all.
  const std::string documents[] = {
      "not json",
      "[]",
      R"({"model":{"type":"BPE","vocab":{"a":0,"a":1},"merges":[]}})",  // repeated token
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":0},"merges":[]}})",  // repeated id
      R"({"model":{"type":"BPE","vocab":{"a":"0"},"merges":[]}})",
      R"({"model":{"type":"BPE","vocab":{"a":0.5},"merges":[]}})",
      R"({"model":{"type":"BPE","vocab":{"a":-1},"merges":[]}})",
      R"({"model":{"type":"BPE","vocab":{"a":4294967296},"merges":[]}})",
      R"({"model":{"type":"BPE","vocab":{"a":true},"merges":[]}})",
      R"({"model":{"type":"BPE","vocab":[],"merges":[]}})",
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":["a"]}})",
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b c"]}})",
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":[[1,2]]}})",
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b"]}})",  // "ab" unknown
      R"({"model":{"type":"BPE","vocab":{"a":0},"merges":{}}})",
      R"({"model":{"type":"WordPiece","vocab":{"a":0},"merges":[]}})",
      R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[],"end_of_word_suffix":"</w>"}})",
      R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[],"unk_token":"<unk>"}})",
      R"({"pre_tokenizer":{"type":"Whitespace"},"model":{"vocab":{"a":0},"merges":[]}})",
      R"({"normalizer":{"type":"NFC"},"model":{"vocab":{"a":0},"merges":[]}})",
      R"({"added_tokens":[{"id":0,"content":"<x>"}],"model":{"vocab":{"a":0},"merges":[]}})",
      R"({"added_tokens":[{"id":5,"content":"a"}],"model":{"vocab":{"a":0},"merges":[]}})",
      R"({"added_tokens":[{"id":5,"content":""}],"model":{"vocab":{"a":0},"merges":[]}})",
      R"({"added_tokens":[{"content":"<x>"}],"model":{"vocab":{"a":0},"merges":[]}})",
      R"({"added_tokens":{},"model":{"vocab":{"a":0},"merges":[]}})",
      "{" + pre + "}",
  };
  for (const auto& document : documents) {
    EXPECT_THROW(BpeTokenizer::fromJson(document), TokenizerError) << document;
  }
  // Accepted although model has no "type" and the pre-tokenizer has no add_prefix_space, so each
  // refusal above comes from its own defect.
  EXPECT_NO_THROW(BpeTokenizer::fromJson("{" + pre + R"(,"model":{"vocab":{"a":0},"merges":[]}})"));
}

TEST(BpeTokenizer, ReadsAFolderWithItsConfiguration) {
  platform::testing::TemporaryFolder folder;
  std::ofstream(folder / "tokenizer.json") << makeTokenizerJson({"ab ab"}, 3);
  std::ofstream(folder / "tokenizer_config.json")
      << R"({"tokenizer_class":"WhisperTokenizer","add_prefix_space":true,)"
         R"("eos_token":{"content":"<|endoftext|>","special":true},"unk_token":"<|endoftext|>",)"
         R"("model_max_length":1024})";
  // fromFolder reads tokenizer_config.json next to tokenizer.json, and the config's
  // add_prefix_space overrides the document, so "ab" gains the same leading space as " ab".
  const auto tokenizer = BpeTokenizer::fromFolder(folder.path());
  EXPECT_EQ(tokenizer->config().tokenizerClass, "WhisperTokenizer");
  EXPECT_EQ(tokenizer->config().eosToken, "<|endoftext|>");
  // The configuration's prefix space applies.
  EXPECT_EQ(tokensOf(*tokenizer, "ab"), tokensOf(*tokenizer, " ab"));

  // In order: a token as a number, a flag as a string, a top-level array, and a token object
  // without content.
  for (const char* config : {R"({"eos_token":3})", R"({"add_prefix_space":"yes"})", "[1]",
                             R"({"bos_token":{"special":true}})"}) {
    EXPECT_THROW(TokenizerConfig::parse(config), TokenizerError) << config;
  }
  platform::testing::TemporaryFolder empty;
  // A folder with no tokenizer.json is refused.
  EXPECT_THROW(BpeTokenizer::fromFolder(empty.path()), TokenizerError);

  // A document larger than any tokenizer is refused unread, saying so.
  std::filesystem::resize_file(folder / "tokenizer.json", BpeTokenizer::kMaxDocumentBytes + 1);
  // resize_file pads with zero bytes, which would also fail JSON parsing. Checking the message
  // shows that the size check refused the file first.
  try {
    BpeTokenizer::fromFolder(folder.path());
    ADD_FAILURE() << "read";
  } catch (const TokenizerError& error) {
    EXPECT_NE(std::string(error.what()).find("is too large"), std::string::npos) << error.what();
  }
}

namespace {

std::string readFixture(const std::string& name) {
  // QV_TOKENIZER_FIXTURES is supplied at build time. A missing file reads as empty, and
  // nlohmann::json::parse then throws in the caller.
  std::ifstream in(std::string(QV_TOKENIZER_FIXTURES) + "/published-shape/" + name,
                   std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace

// The published files of the checkpoint repositories, with every member they carry: the
// unused ones (post-processor, offsets, the configuration's many extras) are ignored.
TEST(BpeTokenizer, ReadsThePublishedFileShape) {
  const auto document = nlohmann::json::parse(readFixture("tokenizer.json"));
  const auto config = TokenizerConfig::parse(readFixture("tokenizer_config.json"));
  EXPECT_EQ(config.tokenizerClass, "WhisperTokenizer");
  EXPECT_EQ(config.eosToken, "<|endoftext|>");
  EXPECT_EQ(config.addPrefixSpace, false);

  // The config is parsed separately and passed in, the same path fromFolder takes.
  const auto tokenizer = BpeTokenizer::fromJson(document.dump(), config);
  EXPECT_EQ(tokensOf(*tokenizer, "Hello the world<|endoftext|>"),
            (Tokens{"Hello", "Ġthe", "Ġworld", "<|endoftext|>"}));
  EXPECT_EQ(tokenizer->tokenToId("<|startoftranscript|>"), 50258);
  EXPECT_EQ(tokenizer->tokenToId("<|notimestamps|>"), 50363);
  EXPECT_TRUE(tokenizer->isSpecial(50257));
  EXPECT_FALSE(tokenizer->isSpecial(50364));  // a timestamp token
  const std::vector<std::int32_t> ids = {50258, 50259, 50363};
  EXPECT_EQ(tokenizer->decode(tokenizer->encode(" Hello world")), " Hello world");
  EXPECT_EQ(tokenizer->decode(ids), "<|startoftranscript|><|en|><|notimestamps|>");

  // Merges as pairs read the same; the unknown token may be an added token only.
  auto pairs = document;
  // Rewrites each "left right" string as a two-element array, splitting at the first space.
  for (auto& merge : pairs["model"]["merges"]) {
    const auto text = merge.get<std::string>();
    merge =
        nlohmann::json::array({text.substr(0, text.find(' ')), text.substr(text.find(' ') + 1)});
  }
  // Once it is removed from the vocabulary, "<|endoftext|>" is left only among the added tokens,
  // and loading and encoding still match.
  pairs["model"]["vocab"].erase("<|endoftext|>");
  EXPECT_EQ(BpeTokenizer::fromJson(pairs.dump(), config)->encode("Hello the world"),
            tokenizer->encode("Hello the world"));

  // With ignore_merges, a word the vocabulary holds whole is that token.
  auto whole = document;
  // Added last, so it has the lowest rank. Without ignore_merges, " world" is finished by earlier
  // merges before this one could apply.
  whole["model"]["merges"].push_back("Ġw orld");  // never reached through the ranks above
  whole["model"]["vocab"]["orld"] = 401;
  whole["model"]["vocab"]["Ġxyz"] = 402;
  whole["model"]["ignore_merges"] = true;
  EXPECT_EQ(tokensOf(*BpeTokenizer::fromJson(whole.dump()), " xyz world"),
            (Tokens{"Ġxyz", "Ġworld"}));
  whole["model"]["ignore_merges"] = false;
  // With merges in charge, " xyz" has no merge path and stays as separate byte tokens, even though
  // "Ġxyz" is in the vocabulary.
  EXPECT_EQ(tokensOf(*BpeTokenizer::fromJson(whole.dump()), " xyz"), (Tokens{"Ġ", "x", "y", "z"}));

  // The members it uses are strict.
  const std::vector<std::pair<std::vector<std::string>, nlohmann::json>> refused = {
      {{"model", "dropout"}, 0.1},
      {{"model", "dropout"}, "none"},
      {{"model", "byte_fallback"}, true},
      {{"model", "fuse_unk"}, "no"},
      {{"model", "ignore_merges"}, 1},
      {{"model", "unk_token"}, "<unk>"},
      {{"model", "continuing_subword_prefix"}, "##"},
      {{"pre_tokenizer", "add_prefix_space"}, "no"},
      {{"pre_tokenizer", "use_regex"}, "yes"},
      {{"decoder", "type"}, "WordPiece"},
      {{"normalizer"}, {{"type", "NFC"}}},
  };
  // operator[] walks the path and creates missing members, and then the value replaces the
  // innermost one. Each entry gives a read member a wrong type or a setting the tokenizer refuses.
  for (const auto& [path, value] : refused) {
    auto changed = document;
    auto* member = &changed;
    for (const auto& key : path) member = &(*member)[key];
    *member = value;
    EXPECT_THROW(BpeTokenizer::fromJson(changed.dump()), TokenizerError) << path.back();
  }
  auto flag = document;
  // A flag spelled as a string, not a boolean.
  flag["added_tokens"][0]["lstrip"] = "false";
  EXPECT_THROW(BpeTokenizer::fromJson(flag.dump()), TokenizerError);
  // Unknown members anywhere are ignored.
  auto extra = document;
  // Unknown members are added at three depths: inside model, inside an added token and at the top
  // level.
  extra["model"]["future_option"] = {1, 2};
  extra["added_tokens"][0]["future_flag"] = "x";
  extra["something_new"] = nullptr;
  EXPECT_NO_THROW(BpeTokenizer::fromJson(extra.dump()));
}

// An added token spelled like a byte or like a whole word in the byte alphabet is produced only
// where its own text stands: plain text stays in ordinary tokens and decodes back to itself.
TEST(BpeTokenizer, PlainTextNeverEncodesToAnAddedTokenSpelledLikeIt) {
  const auto document = nlohmann::json::parse(readFixture("tokenizer.json"));
  const auto containsId = [](const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };

  // Whole words looked up with ignore_merges, over the whole byte alphabet.
  auto words = document;
  // "Ġhi" is the byte-level spelling of " hi", so a whole-word lookup could land on the added
  // token if it searched the added list.
  words["model"]["ignore_merges"] = true;
  words["added_tokens"].push_back({{"id", 60000}, {"content", "Ġhi"}, {"special", false}});
  const auto wordTokenizer = BpeTokenizer::fromJson(words.dump());
  for (const std::string text : {" hi", "say hi there", " hi hi", "hi"}) {
    SCOPED_TRACE(text);
    const auto ids = wordTokenizer->encode(text);
    EXPECT_FALSE(containsId(ids, 60000));
    EXPECT_EQ(wordTokenizer->decode(ids), text);
  }
  // The added token appears only when its literal text, "Ġhi", stands in the input.
  EXPECT_TRUE(containsId(wordTokenizer->encode("say Ġhi"), 60000));

  // A byte whose one-character token is an added token, not a vocabulary one.
  auto bytes = document;
  // Moves byte 0's single-character token from the vocabulary to the added tokens under a new id.
  bytes["model"]["vocab"].erase(byteLevelCharacter(0));
  bytes["added_tokens"].push_back(
      {{"id", 60001}, {"content", byteLevelCharacter(0)}, {"special", false}});
  const auto byteTokenizer = BpeTokenizer::fromJson(bytes.dump());
  EXPECT_FALSE(containsId(byteTokenizer->encode(std::string("a\0b", 3)), 60001));
  // A raw zero byte in the text does not encode to 60001; only the spelled-out character does.
  EXPECT_EQ(byteTokenizer->encode(byteLevelCharacter(0)), std::vector<std::int32_t>{60001});
}

// A vocabulary piece that the added tokens list too, under its own id, still spells plain text:
// the byte-level space keeps the spaces, and with ignore_merges a whole word keeps the word.
TEST(BpeTokenizer, AVocabularyPieceListedAsAddedTokenStillSpellsPlainText) {
  const auto document = nlohmann::json::parse(readFixture("tokenizer.json"));
  struct Case {
    std::string listed;
    bool special;
    bool ignoreMerges;
    std::string text;
    Tokens expected;
  };
  const Case cases[] = {
      {"Ġ", false, false, "a b", {"a", "Ġ", "b"}},
      {"Ġ", false, false, "Hello the world", {"Hello", "Ġthe", "Ġworld"}},
      {"Ġ", true, false, "a b", {"a", "Ġ", "b"}},
      {"Ġ", false, true, "a b c", {"a", "Ġ", "b", "Ġ", "c"}},
      {"Ġxyz", false, true, " xyz world", {"Ġxyz", "Ġworld"}},
  };
  for (const auto& [listed, special, ignoreMerges, text, expected] : cases) {
    SCOPED_TRACE(listed + " in \"" + text + "\"");
    auto changed = document;
    // Must come before the push_back below, because for "Ġxyz" the listed id is read back from
    // this entry.
    changed["model"]["vocab"]["Ġxyz"] = 402;
    changed["model"]["ignore_merges"] = ignoreMerges;
    // The added token takes the same id as the vocabulary piece, so the two entries collide only
    // in content and id, never in meaning.
    changed["added_tokens"].push_back(
        {{"id", changed["model"]["vocab"][listed]}, {"content", listed}, {"special", special}});
    const auto tokenizer = BpeTokenizer::fromJson(changed.dump());
    // Both the tokens and the round trip must match, so the listing may not swallow spaces or
    // words into an added-token match.
    EXPECT_EQ(tokensOf(*tokenizer, text), expected);
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(text)), text);
  }
}
