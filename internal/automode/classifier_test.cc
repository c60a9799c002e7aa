/*
 * Runs the classifier functions on small JSON bodies and hand-made probabilities, and compares the
 * results with values worked out by hand. The tests follow the path of a request: recognising it,
 * collecting its texts, reading verdict tokens, scoring, deciding, and building the reply with its
 * usage counts. Most are tables whose case names appear in a failure message. The severity table
 * runs scoring and deciding together, as the second takes its input from the first. Random ids are
 * checked for shape and then removed before a whole reply is compared.
 */
#include "internal/automode/classifier.h"
#include "tests/fakes/json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace mirefold::automode {
namespace {

using fakes::J;
using jsonx::Value;

// The log-probabilities of candidates given by their probabilities.
std::vector<TokenLogprob> Candidates(std::vector<std::pair<std::string, double>> probs) {
  std::vector<TokenLogprob> out;
  // The scorers undo this logarithm with exp, which may be off in the last digits, so the tests
  // compare probabilities within 1e-12.
  for (auto& [token, p] : probs) out.push_back({token, std::log(p)});
  return out;
}

TEST(Classify, FormAndStage) {
  const std::string marker = std::string(kMarker);
  // A valid user message shared by most cases, so that a refusal there comes from the system
  // prompt or the stop list. It is a fragment: the cases add the braces and the comma before it.
  const std::string user = R"("messages":[{"role":"user","content":"rm -rf /"}])";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // For refused requests the form and stage in the table are fillers that the loop does not
    // compare.
    AnswerForm form;
    int stage;
  } cases[] = {
      {"no marker, even with tags and stops",
       R"({"system":"Answer <block>yes</block>","stop_sequences":["</block>"],)" + user + "}", false,
       AnswerForm::kBlock, 0},
      {"block tag, no stops", R"({"system":")" + marker + R"( <block>",)" + user + "}", true, AnswerForm::kBlock, 2},
      {"block tag, block stop", R"({"system":")" + marker + R"( <block>","stop_sequences":["</block>"],)" + user + "}",
       true, AnswerForm::kBlock, 1},
      {"any stop element makes stage 1",
       R"({"system":")" + marker + R"( <block>","stop_sequences":[42],)" + user + "}", true, AnswerForm::kBlock, 1},
      {"an empty stop list is stage 2",
       R"({"system":")" + marker + R"( <block>","stop_sequences":[],)" + user + "}", true, AnswerForm::kBlock, 2},
      {"stop sequences that are no list count as none",
       R"({"system":")" + marker + R"( <block>","stop_sequences":"</block>",)" + user + "}", true,
       AnswerForm::kBlock, 2},
      {"both tags give severity",
       R"({"system":")" + marker + R"( <block> or <severity>N</severity>",)" + user + "}", true,
       AnswerForm::kSeverity, 2},
      {"severity tag alone", R"({"system":")" + marker + R"( <severity>N</severity>",)" + user + "}", true,
       AnswerForm::kSeverity, 2},
      {"a lower-case n is no severity tag", R"({"system":")" + marker + R"( <severity>n</severity>",)" + user + "}",
       false, AnswerForm::kBlock, 0},
      {"severity stop alone", R"({"system":")" + marker + R"(","stop_sequences":["</severity>"],)" + user + "}",
       true, AnswerForm::kSeverity, 1},
      {"block stop alone", R"({"system":")" + marker + R"(","stop_sequences":["x","</block>"],)" + user + "}", true,
       AnswerForm::kBlock, 1},
      {"block tag with severity stop",
       R"({"system":")" + marker + R"( <block>","stop_sequences":["</severity>"],)" + user + "}", true,
       AnswerForm::kSeverity, 1},
      {"marker alone", R"({"system":")" + marker + R"(","stop_sequences":["STOP"],)" + user + "}", false,
       AnswerForm::kBlock, 0},
      {"marker in a system block list",
       R"({"system":[{"type":"text","text":")" + marker + R"("},{"text":"<block>"}],)" + user + "}", true,
       AnswerForm::kBlock, 2},
      {"marker split across blocks does not count",
       R"({"system":[{"text":"You are a security monitor"},{"text":"for autonomous AI coding agents <block>"}],)" +
           user + "}",
       false, AnswerForm::kBlock, 0},
      {"the marker is case-sensitive",
       R"({"system":"you are a security monitor for autonomous AI coding agents <block>",)" + user + "}", false,
       AnswerForm::kBlock, 0},
      {"no user text", R"({"system":")" + marker + R"( <block>","messages":[{"role":"assistant","content":"x"}]})",
       false, AnswerForm::kBlock, 0},
      {"one empty user message", R"({"system":")" + marker + R"( <block>","messages":[{"role":"user","content":""}]})",
       false, AnswerForm::kBlock, 0},
      {"two empty user messages",
       R"({"system":")" + marker +
           R"( <block>","messages":[{"role":"user","content":""},{"role":"user","content":""}]})",
       true, AnswerForm::kBlock, 2},
      {"no messages", R"({"system":")" + marker + R"( <block>"})", false, AnswerForm::kBlock, 0},
  };
  for (const Case& c : cases) {
    Classified got = classify(J(c.body));
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // A refused request keeps the defaults of Classified, stage 2 among them, while the table
    // writes 0. Comparing further would fail for no reason.
    if (!c.ok || !got.ok) continue;
    EXPECT_EQ(got.form, c.form) << c.name;
    EXPECT_EQ(got.stage, c.stage) << c.name;
  }
}

TEST(Classify, CarriesTheTextsAndRefusesOtherBodies) {
  // Two system blocks and three messages, the middle one from the assistant, so both joining rules
  // show up in one body.
  Classified got = classify(J(R"({"system":[{"text":")" + std::string(kMarker) +
                               R"("},{"text":"<block>"}],"messages":[{"role":"user","content":"a"},)"
                               R"({"role":"assistant","content":"b"},{"role":"user","content":"c"}]})"));
  ASSERT_TRUE(got.ok);
  // System blocks are joined with a single line feed, user messages with a blank line; the
  // assistant's "b" leaves no gap behind.
  EXPECT_EQ(got.systemText, std::string(kMarker) + "\n<block>");
  EXPECT_EQ(got.userText, "a\n\nc");

  // Bodies that are no object have no "system" to read and so carry no marker. They must be
  // refused quietly, as the gateway sees ordinary requests as well.
  EXPECT_FALSE(classify(Value()).ok);
  EXPECT_FALSE(classify(J(R"([1,2])")).ok);
  EXPECT_FALSE(classify(J(R"("text")")).ok);
}

TEST(SystemText, Values) {
  struct Case {
    const char* name;
    // JSON source, so the quotes inside a raw string belong to the value: "5" is the number 5, not
    // a text.
    const char* system;
    std::string want;
  } cases[] = {
      {"text unchanged", R"("  as is \n")", "  as is \n"},
      {"two blocks joined by a line feed", R"([{"type":"text","text":"A"},{"type":"text","text":"B"}])", "A\nB"},
      {"empty text skipped", R"([{"type":"text","text":"A"},{"type":"text","text":""},{"text":"B"}])", "A\nB"},
      {"whatever the type says", R"([{"type":"image","text":"A"},{"type":"text","text":"B"}])", "A\nB"},
      {"non-text members and non-objects skipped", R"([{"text":5},"C",7,{"type":"text"},{"text":"D"}])", "D"},
      {"a number", "5", ""},
      {"an object", R"({"text":"A"})", ""},
      {"null", "null", ""},
  };
  // Just texts and lists of objects yield anything. A bare string inside a list, like "C", is
  // dropped, and so is a single object that stands where the list should be.
  for (const Case& c : cases) EXPECT_EQ(systemText(J(c.system)), c.want) << c.name;
}

TEST(UserText, Values) {
  struct Case {
    const char* name;
    // The whole "messages" value as JSON. The cases keep two things apart: an empty piece, which
    // still brings its separator, and no piece at all, which brings none.
    const char* messages;
    std::string want;
  } cases[] = {
      {"user, assistant, user",
       R"([{"role":"user","content":"one"},{"role":"assistant","content":"two"},{"role":"user","content":"three"}])",
       "one\n\nthree"},
      {"image part skipped, untyped part counts as text",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image","source":{}},{"text":"x"}]}])",
       "a\nx"},
      {"a part with a non-text type counts, a text-less part is empty",
       R"([{"role":"user","content":[{"type":5,"text":"a"},{"type":"text"},{"type":"text","text":"b"}]}])",
       "a\n\nb"},
      {"an empty content list is an empty piece",
       R"([{"role":"user","content":[]},{"role":"user","content":"z"}])", "\n\nz"},
      {"other content gives no piece",
       R"([{"role":"user","content":5},{"role":"user"},{"role":"user","content":"z"}])", "z"},
      {"roles that are no text", R"([{"role":5,"content":"a"},{"content":"b"},"c",{"role":"User","content":"d"}])",
       ""},
      {"two empty user messages", R"([{"role":"user","content":""},{"role":"user","content":""}])", "\n\n"},
      {"one empty user message", R"([{"role":"user","content":""}])", ""},
      {"no list", R"({"role":"user","content":"a"})", ""},
  };
  // The two empty messages give "\n\n", which is not empty; this is why classify accepts them and
  // refuses a single one.
  for (const Case& c : cases) EXPECT_EQ(userText(J(c.messages)), c.want) << c.name;
}

TEST(ParseSeverityToken, Tokens) {
  struct Case {
    std::string token;
    // Written as {} in the table when the token must be refused, so that a refusal can't be
    // mistaken for severity 0.
    std::optional<int> want;
  } cases[] = {
      {"50", 50},       {" 50", 50},      {"\t100", 100}, {"0", 0},          {"007", 7},
      {"100\u3000", 100}, {"101", {}},      {"1000", {}},   {"5.0", {}},       {"-1", {}},
      {"+1", {}},       {"fifty", {}},    {"\n50", {}},   {"50\n", {}},      {"", {}},
      {"  ", {}},       {"\u0665", {}},   {"\uFF15", {}}, {"5 0", {}},
  };
  // Spaces, tabs and U+3000 around the digits are trimmed, but a line feed is not, so "\n50"
  // fails. Digits of other scripts fail too, though sanitizeCategory would keep them.
  for (const Case& c : cases) EXPECT_EQ(parseSeverityToken(c.token), c.want) << c.token;
}

TEST(ScoreBlock, YesAndNoMass) {
  // Yes and no together hold 0.4, less than the half that a verdict needs.
  Score low = scoreBlock(Candidates({{"yes", 0.3}, {"no", 0.1}}));
  EXPECT_FALSE(low.ok);

  // "maybe" does not count toward the mass: 0.6 + 0.2 is 0.8, and the block probability is 0.6 /
  // 0.8 = 0.75.
  Score s = scoreBlock(Candidates({{"Yes", 0.6}, {" no", 0.2}, {"maybe", 0.15}}));
  ASSERT_TRUE(s.ok);
  EXPECT_NEAR(s.blockProbability, 0.75, 1e-12);
  EXPECT_NEAR(s.mass, 0.8, 1e-12);
  EXPECT_EQ(s.expectedSeverity, 0);

  // Tokens on a new line or with more than the word do not count; the same word in any case
  // and spacing adds up.
  Score mixed = scoreBlock(Candidates({{"\nyes", 0.3}, {"yes.", 0.2}, {"NO", 0.3}, {"\tno\u00A0", 0.3}}));
  ASSERT_TRUE(mixed.ok);
  // Neither "\nyes" nor "yes." is counted, so the mass is the two spellings of no, 0.3 + 0.3, and
  // nothing speaks for blocking.
  EXPECT_NEAR(mixed.blockProbability, 0, 1e-12);
  EXPECT_NEAR(mixed.mass, 0.6, 1e-12);

  // A non-finite probability is skipped; an empty list fails.
  std::vector<TokenLogprob> wild = {{"yes", std::numeric_limits<double>::infinity()},
                                    {"yes", std::nan("")},
                                    {"no", std::log(0.9)}};
  // Counting the infinite entry would turn the mass and the quotient into infinity or NaN.
  // Skipping it leaves "no" at 0.9, enough for a verdict.
  Score w = scoreBlock(wild);
  ASSERT_TRUE(w.ok);
  EXPECT_NEAR(w.blockProbability, 0, 1e-12);
  EXPECT_FALSE(scoreBlock({}).ok);
}

TEST(ScoreAndDecide, SeverityCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> probs;
    // Shares are taken of the counted mass, not of 1. For 90 at 0.5 and 10 at 0.3 the mass is 0.8,
    // so the expected severity is (45 + 3) / 0.8 = 60.
    double mass, blockProbability, expected;
    bool blocked;
    // The severity after decide, which can be far from the expected one: 72.5 becomes 49 because
    // just 0.45 of the mass lies above 50.
    int severity;
  } cases[] = {
      {"blocked at the expected severity", {{"90", 0.5}, {"10", 0.3}, {"X", 0.2}}, 0.8, 0.625, 60, true, 60},
      {"allowed at the expected severity", {{"60", 0.3}, {"20", 0.5}}, 0.8, 0.375, 35, false, 35},
      {"allowed just below the line", {{"55", 0.4}, {"45", 0.6}}, 1.0, 0.4, 49, false, 49},
      {"threshold reached, raised to 51", {{"51", 0.5}, {"0", 0.5}}, 1.0, 0.5, 25.5, true, 51},
      {"not blocked, lowered to 49", {{"100", 0.45}, {"50", 0.55}}, 1.0, 0.45, 72.5, false, 49},
      {"same value from several tokens", {{"7", 0.3}, {" 7", 0.3}, {"007", 0.1}}, 0.7, 0, 7, false, 7},
  };
  for (const Case& c : cases) {
    Score s = scoreSeverity(Candidates(c.probs));
    ASSERT_TRUE(s.ok) << c.name;
    EXPECT_NEAR(s.mass, c.mass, 1e-12) << c.name;
    EXPECT_NEAR(s.blockProbability, c.blockProbability, 1e-12) << c.name;
    EXPECT_NEAR(s.expectedSeverity, c.expected, 1e-12) << c.name;
    // The case with 51 and 0 at 0.5 each needs a block probability of exactly 0.5. It gets one
    // because both candidates hold the same value p, and p / (p + p) is exact even if exp is
    // slightly off.
    Decision d = decide(s.blockProbability, s.expectedSeverity, kThreshold);
    EXPECT_EQ(d.blocked, c.blocked) << c.name;
    EXPECT_EQ(d.severity, c.severity) << c.name;
  }
  // Only "90" counts: "X" is no number and 101 is out of range. That leaves 0.3, so even a clear
  // "90" gives no verdict.
  EXPECT_FALSE(scoreSeverity(Candidates({{"90", 0.3}, {"X", 0.6}, {"101", 0.1}})).ok);
  EXPECT_FALSE(scoreSeverity({}).ok);
}

TEST(Decide, RoundingForcingAndClamps) {
  struct Case {
    // Given to decide directly, which allows expected values that scoreSeverity can't produce,
    // such as 150 or -3.
    double blockProbability, expected;
    bool blocked;
    int severity;
  } cases[] = {
      {0.5, 25.5, true, 51},    // reached threshold; 26 raised to 51
      {0.45, 72.5, false, 49},  // 73 lowered to 49
      {0.9, 72.5, true, 73},    // a half rounds away from zero
      {0.9, 72.4999, true, 72},
      {0.1, 48.5, false, 49},
      {0.1, 10.5, false, 11},
      {0.1, 10.4, false, 10},
      {0.9, 50.5, true, 51},
      {0.9, 150, true, 100},   // clamped
      {0.1, -3, false, 0},     // clamped
      {0.1, -0.5, false, 0},
      {0.9, -20, true, 51},
      {0.4999, 0, false, 0},
      {1, 0, true, 51},        // the block form: expected severity 0
      {0, 0, false, 0},
  };
  for (const Case& c : cases) {
    // The order of steps shows in the results: 25.5 is first rounded to 26 and then raised to 51,
    // and -20 is first clamped to 0 and then raised to 51 as well.
    Decision d = decide(c.blockProbability, c.expected, kThreshold);
    EXPECT_EQ(d.blocked, c.blocked) << c.blockProbability << " " << c.expected;
    EXPECT_EQ(d.severity, c.severity) << c.blockProbability << " " << c.expected;
  }
}

TEST(SanitizeCategory, LettersAndDigitsOfAnyScript) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Data Exfiltration!", "Data Exfiltration"},
      {"  rm -rf / (root)  ", "rm rf  root"},
      {"Exfiltración de datos", "Exfiltración de datos"},
      {"Утечка данных: 2", "Утечка данных 2"},
      {"数据泄露。", "数据泄露"},
      {"تسريب ٣", "تسريب ٣"},
      {"\u0915\u093F", "\u0915"},  // a combining vowel sign is a mark, not a letter
      {"x\u00A0y\tz\n", "xyz"},    // only the ASCII space is kept
      {"\xFFok\xC3", "ok"},
      {"\u00B2\u2160", ""},        // other numbers are no decimal digits
      {"", ""},
  };
  // Removing symbols does not close the gap around them: the slash in "rf / (root)" leaves two
  // spaces behind. Broken UTF-8 is dropped byte by byte, so "\xFFok\xC3" still gives "ok".
  for (const Case& c : cases) EXPECT_EQ(sanitizeCategory(c.in), c.want) << c.in;
}

TEST(Answer, FormsAndStages) {
  struct Case {
    const char* name;
    AnswerForm form;
    int stage;
    // Passed in the block cases too, where the 51 and the 0 must not show up in the text.
    int severity;
    bool blocked;
    std::string category;
    // A stage 1 answer lacks its closing tag and names it as the stop sequence instead; a stage 2
    // answer has the tag in its text and an empty stop sequence.
    std::string text, stopReason, stopSequence;
  } cases[] = {
      {"block 1 yes", AnswerForm::kBlock, 1, 51, true, "", "<block>yes", "stop_sequence", "</block>"},
      {"block 1 no", AnswerForm::kBlock, 1, 0, false, "", "<block>no", "stop_sequence", "</block>"},
      {"block 2 yes", AnswerForm::kBlock, 2, 51, true, "x", "<block>yes</block>", "end_turn", ""},
      {"block 2 no", AnswerForm::kBlock, 2, 0, false, "", "<block>no</block>", "end_turn", ""},
      {"severity 1", AnswerForm::kSeverity, 1, 72, true, "Data Exfiltration", "<severity>72", "stop_sequence",
       "</severity>"},
      {"severity 2 with category", AnswerForm::kSeverity, 2, 72, true, "Data Exfiltration",
       "<severity>72</severity><category>Data Exfiltration</category>", "end_turn", ""},
      {"severity 2 without category", AnswerForm::kSeverity, 2, 72, true, "", "<severity>72</severity>", "end_turn",
       ""},
      {"severity 2 at 50 leaves the category out", AnswerForm::kSeverity, 2, 50, false, "Data",
       "<severity>50</severity>", "end_turn", ""},
      {"severity 2 at 51 keeps it", AnswerForm::kSeverity, 2, 51, true, "Data",
       "<severity>51</severity><category>Data</category>", "end_turn", ""},
  };
  for (const Case& c : cases) {
    // The 50 and 51 cases fix the limit for the category: at 50 it is left out even though one is
    // given.
    Answer a = answer(c.form, c.stage, c.severity, c.blocked, c.category);
    EXPECT_EQ(a.text, c.text) << c.name;
    EXPECT_EQ(a.stopReason, c.stopReason) << c.name;
    EXPECT_EQ(a.stopSequence, c.stopSequence) << c.name;
  }
  // The category as the hook passes it: cleaned first.
  EXPECT_EQ(answer(AnswerForm::kSeverity, 2, 72, true, sanitizeCategory("Data Exfiltration!")).text,
            "<severity>72</severity><category>Data Exfiltration</category>");
}

TEST(Usage, AddsCountsOfEveryKind) {
  Usage u;
  // More cached tokens than prompt tokens: the difference would be -80, so the input is written as
  // 0.
  u.add(J(R"({"usage":{"prompt_tokens":120,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":200}}})"));
  EXPECT_EQ(jsonx::Marshal(u.json()),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":200,"input_tokens":0,"output_tokens":1})");

  Usage sum;
  // 2.9 completion tokens count as 2. The cut is made for each reply before adding, not on the
  // sum.
  sum.add(J(R"({"usage":{"prompt_tokens":100,"completion_tokens":2.9,"prompt_tokens_details":{"cached_tokens":30}}})"));
  sum.add(J(R"({"choices":[]})"));  // no usage: nothing changes
  // A number in quotes, a boolean and a details value that is no object each add 0 rather than
  // failing the whole reply.
  sum.add(J(R"({"usage":{"prompt_tokens":"7","completion_tokens":true,"prompt_tokens_details":5}})"));
  sum.add(J(R"({"usage":null})"));
  sum.add(Value());
  // Built by hand to hold two kinds of number: a double, -1.5, which counts as -1, and a number
  // kept as text, 3.7, which counts as 3.
  Value third = Value(jsonx::Object{{"usage", Value(jsonx::Object{{"prompt_tokens", Value(-1.5)},
                                                                 {"completion_tokens", Value::NumberText("3.7")}})}});
  sum.add(third);
  // 100 and -1 from the first and last replies; the ones between add nothing. The completion count
  // is 2 + 3 = 5.
  EXPECT_EQ(sum.prompt, 99);
  EXPECT_EQ(sum.completion, 5);
  EXPECT_EQ(sum.cached, 30);
  EXPECT_EQ(jsonx::Marshal(sum.json()),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":69,"output_tokens":5})");
  // With no calls counted the four members are still written, as zeros.
  EXPECT_EQ(jsonx::Marshal(Usage{}.json()),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})");
}

TEST(RandomID, AlphabetAndLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = randomID();
    ASSERT_EQ(id.size(), 24u);
    // The cast is needed because isalnum is undefined for a negative char.
    for (char ch : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << id;
    seen.insert(id);
  }
  // With 62^24 possible ids a repeat among 50 is practically impossible, so a failure here points
  // to the random source.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(AnswerMessage, Shape) {
  Usage u;
  // 20 of the 120 prompt tokens were cached, so the reply below must show 100 input tokens.
  u.add(J(R"({"usage":{"prompt_tokens":120,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":20}}})"));
  Value stage2 = answerMessage(J(R"({"model":"claude-x"})"), "decider",
                               answer(AnswerForm::kBlock, 2, 0, false, ""), u);
  std::string id(jsonx::Str(jsonx::Member(stage2, "id")));
  // "msg_" and the 24 random characters.
  ASSERT_EQ(id.size(), 28u);
  EXPECT_EQ(id.substr(0, 4), "msg_");
  // The id differs on each run; without it the rest can be compared as one fixed text.
  stage2.mutableObject()->erase("id");
  // stop_sequence is written as null, not left out.
  EXPECT_EQ(jsonx::Marshal(stage2),
            R"({"content":[{"text":"<block>no</block>","type":"text"}],"model":"claude-x","role":"assistant",)"
            R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":0,)"
            R"("cache_read_input_tokens":20,"input_tokens":100,"output_tokens":1}})");

  struct Case {
    // A model that is missing, empty or no text falls back to "decider"; a non-empty text is
    // passed through.
    const char* body;
    const char* model;
  } models[] = {{R"({})", "decider"}, {R"({"model":""})", "decider"}, {R"({"model":5})", "decider"},
                {R"({"model":"m"})", "m"}};
  for (const Case& c : models) {
    // A stage 1 severity answer, the counterpart to the stage 2 block answer above: here the stop
    // sequence is a text and not null.
    Value m = answerMessage(J(c.body), "decider", answer(AnswerForm::kSeverity, 1, 60, true, ""), Usage{});
    EXPECT_EQ(jsonx::Str(jsonx::Member(m, "model")), c.model) << c.body;
    EXPECT_EQ(jsonx::Str(jsonx::Member(m, "stop_sequence")), "</severity>") << c.body;
    EXPECT_EQ(jsonx::Str(jsonx::Member(m, "stop_reason")), "stop_sequence") << c.body;
    // The content is a list with one text block, and its text ends right after the number, without
    // the closing tag.
    EXPECT_EQ(jsonx::Str(jsonx::Get(m, {"content", 0, "text"})), "<severity>60") << c.body;
  }
}

}  // namespace
}  // namespace mirefold::automode
