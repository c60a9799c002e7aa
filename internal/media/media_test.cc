/*
 * Drives the three rewriting entry points and the small parsing helpers with JSON requests, and
 * checks the text that takes an attachment's place. A Rig supplies a Context whose reader,
 * describer and log are fakes; a test adjusts that Context, parses a body, runs one entry point
 * and reads the result back by path. By default the fakes echo the bytes they were handed, so an
 * expected text such as "[image: a picture of PNG]" also shows which payload reached them. Both
 * fakes of a Rig report to one shared Gate, which is how the limit on concurrent calls is
 * measured. The fetching tests add a local HTTP server with fixed routes and check what it was
 * asked for.
 */
#include "internal/media/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/recording_log.h"
#include "tests/fakes/json.h"

namespace mirefold::media {
namespace {

using jsonx::Value;
using ::testing::HasSubstr;
using ::testing::Not;

using fakes::J;

std::string B64(std::string_view bytes) { return base::Base64Encode(bytes); }

// Counts the feature calls in flight across the reader and the describer of one test. Every
// call holds its place for a moment, and the first calls wait (boundedly) until four are in,
// so a runner that starts more than four at once is seen doing so.
struct Gate {
  std::mutex mu;  // guards: inFlight, maxInFlight, calls, holdUntil, opened
  std::condition_variable cv;
  int inFlight = 0;
  int maxInFlight = 0;
  int calls = 0;
  int holdUntil = 0;  // 0: no waiting
  // A latch: once holdUntil calls have been in together it stays set, so stragglers do not wait.
  // With 14 calls and a hold of 4, the last two may find nobody else in flight, and a wait on
  // inFlight itself would cost them the full timeout.
  bool opened = false;

  // Counts the call in and, when holdUntil is set, keeps it in long enough to overlap with others.
  // It needs one matching Leave, otherwise inFlight stays too high and later maxima are wrong.
  void Enter() {
    std::unique_lock lk(mu);
    ++calls;
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    if (inFlight >= holdUntil) opened = true;
    // Wakes the calls already waiting, since this arrival may be the one that set opened.
    cv.notify_all();
    if (holdUntil > 0) {
      // The wait is bounded so that a runner starting fewer than four at once ends in a failed
      // maxInFlight check rather than a hang.
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return opened; });
      // The lock is dropped for the pause. If it were held, no further call could register
      // meanwhile, and a fifth concurrent call could go unnoticed.
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lk.lock();
    }
  }
  // Leaves calls and maxInFlight untouched, so both can still be checked after the run.
  void Leave() {
    std::lock_guard lk(mu);
    --inFlight;
  }
};

// A reader that records what it was asked and answers with an echo, or with whatever the test put
// into answer. Several jobs may call it at once, hence the lock around the recorded inputs.
class FakeReader : public hooks::DocumentReader {
 public:
  // Without a gate argument the fake gets one of its own; Rig passes a shared one so that reader
  // and describer calls are counted together.
  explicit FakeReader(std::shared_ptr<Gate> gate = std::make_shared<Gate>()) : gate_(std::move(gate)) {}

  hooks::DocumentOutput Read(const base::Context&, const hooks::DocumentInput& in) override {
    gate_->Enter();
    hooks::DocumentOutput out;
    if (answer) {
      out = answer(in);
    } else {
      // The padding is there to be trimmed: for the bytes ABC this returns "  read:ABC\n", and the
      // conversation is expected to hold "read:ABC".
      out.Text = "  read:" + in.Data + "\n";
      // The two page counts differ and neither is zero, so an event that swapped or dropped them
      // would fail its check.
      out.Pages = 2;
      out.OCRPages = 1;
    }
    {
      // Recorded before Leave and before returning, so each finished call is in the list by the
      // time its result is used.
      std::lock_guard lk(mu_);
      inputs_.push_back(in);
    }
    gate_->Leave();
    return out;
  }

  // Returns a copy taken under the lock. The order is the order in which calls got this far, not
  // the order of the blocks in the request, so index 0 identifies a block only when there was a
  // single call.
  std::vector<hooks::DocumentInput> Inputs() {
    std::lock_guard lk(mu_);
    return inputs_;
  }

  // Empty means the echo answer. It is read without a lock from the jobs, so a test must set it
  // before it starts the rewriter.
  std::function<hooks::DocumentOutput(const hooks::DocumentInput&)> answer;

 private:
  std::shared_ptr<Gate> gate_;
  std::mutex mu_;  // guards: inputs_
  std::vector<hooks::DocumentInput> inputs_;
};

// The image counterpart of FakeReader, with the same gate and locking scheme.
class FakeDescriber : public hooks::ImageDescriber {
 public:
  explicit FakeDescriber(std::shared_ptr<Gate> gate = std::make_shared<Gate>()) : gate_(std::move(gate)) {}

  std::string Describe(const base::Context&, std::string_view image, std::string_view mediaType) override {
    gate_->Enter();
    {
      std::lock_guard lk(mu_);
      // Media type and bytes are joined into one string, such as "image/jpeg:PIXELS", so that one
      // comparison covers both.
      seen_.push_back(std::string(mediaType) + ":" + std::string(image));
    }
    gate_->Leave();
    if (answer) return answer(image);
    // Blank space surrounds the sentence so that the tests see it trimmed before it goes into the
    // brackets.
    return " a picture of " + std::string(image) + " \n";
  }

  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // Gets the image bytes alone; the media type can be checked through Seen. Like the reader's
  // answer it must be set before the run.
  std::function<std::string(std::string_view)> answer;

 private:
  std::shared_ptr<Gate> gate_;
  std::mutex mu_;  // guards: seen_
  std::vector<std::string> seen_;
};

using fakes::RecordingLog;

// Everything a test hands to the rewriter, with fakes in every seat.
struct Rig {
  // Declared first because the initializers of reader and describer below use it, and members are
  // initialized in declaration order. Sharing it makes the limit of four apply to documents and
  // images together.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>(gate);
  std::shared_ptr<FakeDescriber> describer = std::make_shared<FakeDescriber>(gate);
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  Context mc;

  // mc holds its own shared pointers to the fakes. A test can therefore set mc.Reader to null to
  // take the feature away and still use the rig's reader to see that nothing was called.
  Rig() {
    mc.Reader = reader;
    mc.Describer = describer;
    // With no vision, image blocks are replaced unless a test asks otherwise. Fetcher and
    // MaxFetchBytes keep their defaults: the built-in client and the 32 MiB limit.
    mc.ModelHasVision = false;
    mc.ModelID = "tiny-model";
    mc.Log = log;
  }
};

// Copies the string member at a path, so the result does not depend on how long the value lives.
// It serves for any string member, such as "type", and not just for "text".
std::string TextAt(const Value& v, std::initializer_list<jsonx::PathElem> path) {
  return std::string(jsonx::Str(jsonx::Get(v, path)));
}

// A Messages body with one user message holding the given blocks.
Value UserBody(std::string_view blocks) {
  // The blocks are spliced in as raw JSON, several of them separated by commas. Block n of the
  // argument is found at messages, 0, content, n, as long as no earlier block expands into several
  // parts.
  return J(std::string(R"({"model":"m","messages":[{"role":"user","content":[)") + std::string(blocks) + "]}]}");
}

// ---- DataURL, guessMediaType, decodeLenient, trimSpaces ----

TEST(DataURL, AcceptsOnlyBase64DataURLs) {
  struct Case {
    std::string url;
    bool ok;
    std::string mediaType;
    std::string data;
  };
  // The first comma ends the header and the payload is handed back untouched, so "base64 ,QU,JD"
  // yields "QU,JD" with its own comma kept. The header is trimmed and lower-cased, "base64" may
  // stand where the media type would be, and an empty payload is still a valid data URL.
  const std::vector<Case> cases = {
      {"data:image/png;base64,iVBOR+/=", true, "image/png", "iVBOR+/="},
      {"data:;base64,QUJD", true, "application/octet-stream", "QUJD"},
      {"data:base64,QUJD", true, "application/octet-stream", "QUJD"},
      {"data:IMAGE/PNG;BASE64,QUJD", true, "image/png", "QUJD"},
      {"data: text/plain ;charset=utf-8; base64 ,QU,JD", true, "text/plain", "QU,JD"},
      {"data:image/png;base64,", true, "image/png", ""},
      {"data:image/png,QUJD", false, "", ""},
      {"DATA:image/png;base64,QUJD", false, "", ""},
      {"data:image/png;base64", false, "", ""},
      {"http://example.test/a.png", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = DataURL(c.url);
    ASSERT_EQ(got.has_value(), c.ok);
    // A rejected URL has no parts to compare, and reading through the empty optional would be
    // undefined.
    if (!c.ok) continue;
    EXPECT_EQ(got->MediaType, c.mediaType);
    EXPECT_EQ(got->Data, c.data);
  }
}

TEST(GuessMediaType, FromDataThenName) {
  struct Case {
    std::string name, data, want;
  };
  // The data is looked at before the name: "picture.png" with data starting "JVBERi" is a PDF.
  // Otherwise the last extension decides in any case of letters, and a missing, empty or unlisted
  // one, as in "README", "notes." and "archive.tar.gz", falls back to application/octet-stream.
  const std::vector<Case> cases = {
      {"report.PDF", "", "application/pdf"},
      {"archive.tar.gz", "", "application/octet-stream"},
      {"README", "", "application/octet-stream"},
      {"notes.", "", "application/octet-stream"},
      {"", "", "application/octet-stream"},
      {"photo.JPeG", "", "image/jpeg"},
      {"scan.tif", "", "image/tiff"},
      {"todo.md", "", "text/plain"},
      {"data.json", "", "text/json"},
      {"table.csv", "", "text/csv"},
      {"page.htm", "", "text/html"},
      {"picture.png", "JVBERi0xLjQK", "application/pdf"},
      {"", "JVBERi", "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.data);
    EXPECT_EQ(guessMediaType(c.name, c.data), c.want);
  }
}

TEST(DecodeLenient, IgnoresStrayCharactersAndPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // "SGVsbG8=" keeps seven characters: a group of four gives "Hel" and the remaining three give
  // "lo". "SG=Vs!bG8*" shows that "=" is dropped like any stray character and does not end the
  // data. In "SGVsb" the fifth character carries just six bits, too few for a byte.
  const std::vector<Case> cases = {
      {"SGVsbG8=", "Hello"},
      {"SGVsbG8", "Hello"},
      {"SGVs\r\nbG8=", "Hello"},
      {" S G V s b G 8 = ", "Hello"},
      {"SG=Vs!bG8*", "Hello"},
      {"SGVsbG8h", "Hello!"},
      {"", ""},
      {"SGVsb", std::nullopt},  // one character left over after a group of four
      {"Q", std::nullopt},
      {"====", std::nullopt},  // not empty, yet nothing decodes
      {"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeLenient(c.in), c.want);
  }
}

TEST(TrimSpaces, TabsAndSpaceSeparatorsOnly) {
  struct Case {
    std::string in, want;
  };
  // Inner spaces survive, as in "A B", and so do line breaks at the ends. The last two cases guard
  // the byte handling: a two-byte letter before the space must not be cut in half, and a byte that
  // is not valid UTF-8 must be kept.
  const std::vector<Case> cases = {
      {"  Report  ", "Report"},
      {"\t\u00a0Report\u3000\u202f", "Report"},
      {"\u2000\u200aA B\u205f\u1680", "A B"},
      {"\nReport\n", "\nReport\n"},
      {"\u2003\u2003", ""},
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
      {"\xff ", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpaces(c.in), c.want);
  }
}

// ---- Messages road ----

TEST(ProcessMessages, ReturnsTheSameBodyWhenNothingIsReplaced) {
  struct Case {
    std::string name;
    std::string body;
    bool vision;
  };
  // Each body has a different reason to be left alone. Vision keeps images in tool results as well
  // as in the message itself; attachments of assistant messages are not looked at even without
  // vision; and a source of type "file", or a document with no source at all, is passed through.
  const std::vector<Case> cases = {
      {"no messages member", R"({"model":"m"})", false},
      {"messages not a list", R"({"messages":"hi"})", false},
      {"only text", R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", false},
      {"string content", R"({"messages":[{"role":"user","content":"hi"}]})", false},
      {"images for a model with vision",
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},
          {"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"url","url":"http://x.test/a.png"}}]}]}]})",
       true},
      {"image in an assistant message",
       R"({"messages":[{"role":"assistant","content":[{"type":"image","source":{"type":"base64","data":"QUJD"}},
          {"type":"document","source":{"type":"base64","data":"QUJD"}}]}]})",
       false},
      {"image with a file source", R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}]})",
       false},
      {"document with an unknown source",
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"file","file_id":"f"}},{"type":"document"}]}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    s.mc.ModelHasVision = c.vision;
    Value body = J(c.body);
    Value out = ProcessMessages(base::Context(), body, s.mc);
    // Compares identity, not content: an equal copy would fail here, because callers are promised
    // the very same object.
    EXPECT_EQ(out.object(), body.object());
    EXPECT_EQ(s.gate->calls, 0);
  }
}

TEST(ProcessMessages, ImageBecomesTextBlockOrMarkerPartInsideToolResult) {
  Rig s;
  std::string data = B64("PIXELS");
  // The same image appears twice, directly in the message and inside a tool result. It must be
  // described once yet written with two different part types, since the part type depends on the
  // place and not on the image.
  Value body = J(R"({"model":"m","system":"s","messages":[
      {"role":"user","content":[
        {"type":"text","text":"look"},
        {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")" + data + R"("}},
        {"type":"tool_result","tool_use_id":"toolu_1","is_error":false,"content":[
          {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")" + data + R"("}},
          {"type":"text","text":"done"}]}]},
      {"role":"assistant","content":[{"type":"text","text":"ok"}]}]})");
  // A serialized snapshot taken before the call; comparing it afterwards catches changes at any
  // depth of the input.
  std::string before = jsonx::Marshal(body);

  Value out = ProcessMessages(base::Context(), body, s.mc);

  // The members stand in alphabetical order because that is how Marshal writes them, whatever
  // their order in the request. Comparing the whole text also proves that "system", "is_error" and
  // "tool_use_id" came through.
  const std::string want = R"({"messages":[{"content":[{"text":"look","type":"text"},)"
                           R"({"text":"[image: a picture of PIXELS]","type":"text"},)"
                           R"({"content":[{"text":"[image: a picture of PIXELS]","type":"mirefold_attachment_text"},)"
                           R"({"text":"done","type":"text"}],"is_error":false,"tool_use_id":"toolu_1","type":"tool_result"}],)"
                           R"("role":"user"},{"content":[{"text":"ok","type":"text"}],"role":"assistant"}],"model":"m","system":"s"})";
  EXPECT_EQ(jsonx::Marshal(out), want);
  EXPECT_EQ(jsonx::Marshal(body), before) << "the caller's body must not change";
  EXPECT_EQ(s.describer->Seen(), std::vector<std::string>{"image/jpeg:PIXELS"}) << "one key, one description";
  // Untouched members and messages are shared, not copied.
  EXPECT_EQ(jsonx::Get(out, {"messages", 1})->object(), jsonx::Get(body, {"messages", 1})->object());
}

TEST(ProcessMessages, IdenticalDocumentsAreReadOnceAndShareTheirText) {
  Rig s;
  std::string pdf = B64("%PDF-1.4 body");
  std::string block = R"({"type":"document","title":" Q3 report ","context":"from finance",)"
                      R"("source":{"type":"base64","media_type":"application/pdf","data":")" + pdf + R"("}})";
  // Two equal blocks sit in separate user messages with an assistant turn between them, so sharing
  // has to work across the whole request and not just within one message.
  Value body = J(R"({"messages":[{"role":"user","content":[)" + block + R"(]},)"
                 R"({"role":"assistant","content":"seen"},{"role":"user","content":[)" + block + "]}]}");

  Value out = ProcessMessages(base::Context(), body, s.mc);

  // Three layers joined by line breaks: the trimmed title in brackets, the context, then the
  // reader's text with its own padding removed.
  const std::string want = "[document: Q3 report]\nfrom finance\nread:%PDF-1.4 body";
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), want);
  EXPECT_EQ(TextAt(out, {"messages", 2, "content", 0, "text"}), want);
  EXPECT_EQ(TextAt(out, {"messages", 2, "content", 0, "type"}), "text");
  auto inputs = s.reader->Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].Data, "%PDF-1.4 body");
  EXPECT_EQ(inputs[0].MediaType, "application/pdf");
  EXPECT_EQ(inputs[0].Title, "Q3 report");
  auto events = s.log->Events();
  // One event for two blocks: events follow the reading, not the places where the text is used.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "document");
  EXPECT_EQ(events[0].Name, "Q3 report");
  EXPECT_EQ(events[0].Pages, 2);
  EXPECT_EQ(events[0].OCRPages, 1);
}

TEST(ProcessMessages, DocumentKeysTellTitleContextAndMediaTypeApart) {
  Rig s;
  std::string data = B64("same bytes");
  // extra must be empty or end with a comma, since the source member follows it directly.
  auto doc = [&](std::string_view extra) {
    return R"({"type":"document",)" + std::string(extra) + R"("source":{"type":"base64","data":")" + data + R"("}})";
  };
  // Four documents with the same bytes: title a, title b, title a with a context, and neither.
  // Title and context are part of what tells documents apart, so none may borrow another's text,
  // which would carry the wrong heading.
  Value body = UserBody(doc(R"("title":"a",)") + "," + doc(R"("title":"b",)") + "," +
                        doc(R"("title":"a","context":"c",)") + "," + doc(""));
  Value out = ProcessMessages(base::Context(), body, s.mc);
  EXPECT_EQ(s.reader->Inputs().size(), 4u);
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 3, "text"}), "[document: document]\nread:same bytes");
  // A missing media type is taken as PDF.
  EXPECT_EQ(s.reader->Inputs()[0].MediaType, "application/pdf");
}

TEST(ProcessMessages, DocumentsTheEngineReadsItself) {
  std::string lines = B64("line one\nline two\n");
  std::string wrapped = lines.substr(0, 8) + "\\r\\n" + lines.substr(8);  // JSON escapes
  // The same payload broken by a space instead of a line break. It has to end in the same text
  // although it is handled by a different route.
  std::string spaced = lines.substr(0, 8) + " " + lines.substr(8);
  struct Case {
    std::string name;
    std::string block;
    std::vector<std::string> texts;  // the parts that take the block's place
  };
  // In these cases the text is already at hand, so no reader is needed. A title that is present
  // wins over the name even when empty, and "document" then stands in for it. A text source
  // without data still gets the line break after its heading, while a content source without
  // content yields the heading alone. In the list case the heading is a part of its own, a text
  // item without text stays as an empty part, and the "other" item and the bare string are
  // dropped: four parts from five items.
  const std::vector<Case> cases = {
      {"text source, title trimmed",
       R"({"type":"document","title":"  Notes\t","source":{"type":"text","media_type":"text/plain","data":"hello"}})",
       {"[document: Notes]\nhello"}},
      {"empty title wins over name",
       R"({"type":"document","title":"","name":"file.pdf","source":{"type":"text","data":"x"}})",
       {"[document: document]\nx"}},
      {"name when no title",
       R"({"type":"document","name":"file.txt","context":"ctx","source":{"type":"text","data":"x"}})",
       {"[document: file.txt]\nctx\nx"}},
      {"text source without data", R"({"type":"document","source":{"type":"text"}})", {"[document: document]\n"}},
      {"base64 text in capitals, broken into lines",
       R"({"type":"document","title":"t","source":{"type":"base64","media_type":"TEXT/Plain","data":")" + wrapped + R"("}})",
       {"[document: t]\nline one\nline two\n"}},
      {"base64 text with a space goes through a job and is inlined there",
       R"({"type":"document","title":"t","source":{"type":"base64","media_type":"TEXT/Plain","data":")" + spaced + R"("}})",
       {"[document: t]\nline one\nline two\n"}},
      {"content source with a string",
       R"({"type":"document","title":"c","context":"why","source":{"type":"content","content":"body"}})",
       {"[document: c]\nwhy\nbody"}},
      {"content source with a list",
       R"({"type":"document","title":"c","context":"why","source":{"type":"content","content":[
          {"type":"text","text":"first"},{"type":"text"},{"type":"other","text":"dropped"},"stray",
          {"type":"image","source":{"type":"base64","media_type":"image/gif","data":")" + B64("GIF") + R"("}}]}})",
       {"[document: c]\nwhy", "first", "", "[image: a picture of GIF]"}},
      {"content source without content", R"({"type":"document","source":{"type":"content"}})", {"[document: document]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    Value out = ProcessMessages(base::Context(), UserBody(c.block), s.mc);
    const jsonx::Array* content = jsonx::Arr(jsonx::Get(out, {"messages", 0, "content"}));
    ASSERT_NE(content, nullptr);
    // Must stop the test when it fails, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(content->size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(jsonx::Type((*content)[i]), "text");
      EXPECT_EQ(jsonx::Str(jsonx::Member((*content)[i], "text")), c.texts[i]) << i;
      // Exactly "type" and "text": no source, title or context may leak from the block into the
      // replacement.
      EXPECT_EQ(jsonx::Obj((*content)[i])->size(), 2u);
    }
    // Inlining happens without the reader and so without a "document" event.
    EXPECT_TRUE(s.reader->Inputs().empty());
    EXPECT_TRUE(s.log->Events().empty());
  }
}

TEST(ProcessMessages, InlinedDocumentInsideToolResultUsesTheMarkerType) {
  Rig s;
  Value body = UserBody(R"({"type":"tool_result","tool_use_id":"t","content":[
      {"type":"document","title":"d","source":{"type":"content","content":[{"type":"text","text":"inner"},
        {"type":"image","source":{"type":"base64","data":")" + B64("P") + R"("}}]}}]})");
  Value out = ProcessMessages(base::Context(), body, s.mc);
  const jsonx::Array* parts = jsonx::Arr(jsonx::Get(out, {"messages", 0, "content", 0, "content"}));
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(parts->size(), 3u);
  // The heading, the inner text and the image notice all carry the marker type, because they all
  // land inside the tool result.
  for (const Value& p : *parts) EXPECT_EQ(jsonx::Type(p), kAttachmentTextType);
  EXPECT_EQ(jsonx::Str(jsonx::Member((*parts)[2], "text")), "[image: a picture of P]");
  EXPECT_EQ(s.describer->Seen(), std::vector<std::string>{"image/png:P"}) << "a missing media type is image/png";
}

TEST(ProcessMessages, NestedToolResultIsNotWalked) {
  Rig s;
  std::string img = R"({"type":"image","source":{"type":"base64","data":")" + B64("X") + R"("}})";
  // The image sits two tool results deep, beside a tool result whose content is a plain string.
  // The walk goes one level down, so neither gives it anything to replace and the original object
  // comes back.
  Value body = UserBody(R"({"type":"tool_result","content":[{"type":"tool_result","content":[)" + img +
                        R"(]}]},{"type":"tool_result","content":"just text"})");
  Value out = ProcessMessages(base::Context(), body, s.mc);
  EXPECT_EQ(out.object(), body.object());
}

TEST(ProcessMessages, ReaderOutcomes) {
  struct Case {
    std::string name;
    bool hasReader;
    hooks::DocumentOutput answer;
    std::string want;
    size_t events;
  };
  // The answers list text, error sentence, pages and OCR pages in that order. An error sentence
  // goes into the notice as it stands, and text that is empty after trimming, an ideographic space
  // included, counts as no text found. Failed readings are logged too; without a reader there is
  // no reading and hence no event.
  const std::vector<Case> cases = {
      {"read", true, {"\n  the text \t\n", "", 3, 0, "pdf"}, "[document: r.pdf]\nthe text", 1},
      {"error sentence", true, {"", "The file is encrypted.", 0, 0, ""},
       "[document: r.pdf could not be read (The file is encrypted.)]", 1},
      {"no text, no error", true, {"", "", 1, 0, ""}, "[document: r.pdf could not be read (no text found in it)]", 1},
      {"white space only", true, {" \n\u3000", "", 1, 1, ""}, "[document: r.pdf could not be read (no text found in it)]", 1},
      {"no reader", false, {}, "[document: r.pdf could not be read (document reading is not available)]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    if (!c.hasReader) s.mc.Reader = nullptr;
    // Captures the case by reference, which holds because the replaced texts are complete when
    // ProcessMessages returns, well within this loop pass.
    s.reader->answer = [&](const hooks::DocumentInput&) { return c.answer; };
    Value body = UserBody(R"({"type":"document","title":"r.pdf","source":{"type":"base64","data":")" + B64("%PDF") + R"("}})");
    Value out = ProcessMessages(base::Context(), body, s.mc);
    EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), c.want);
    auto events = s.log->Events();
    ASSERT_EQ(events.size(), c.events);
    if (c.events == 1) {
      EXPECT_EQ(events[0].Name, "r.pdf");
      EXPECT_EQ(events[0].Pages, c.answer.Pages);
      EXPECT_EQ(events[0].OCRPages, c.answer.OCRPages);
    }
  }
}

TEST(ProcessMessages, NoLogRecordsNothingAndStillReads) {
  Rig s;
  s.mc.Log = nullptr;
  // With no media type given the document counts as PDF, which sends it to the reader instead of
  // being inlined.
  Value out = ProcessMessages(base::Context(), UserBody(R"({"type":"document","source":{"type":"base64","data":"QUJD"}})"), s.mc);
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), "[document: document]\nread:ABC");
}

TEST(ProcessMessages, ImageOutcomes) {
  struct Case {
    std::string name;
    bool hasDescriber;
    std::string data;
    std::string answer;  // of the describer
    std::string want;
  };
  // A single character such as "Q" cannot be decoded, and that shares its notice with a failed
  // fetch. The notice for a missing describer names the configured model id, so the conversation
  // tells which model lacks vision.
  const std::vector<Case> cases = {
      {"described and trimmed", true, B64("cat"), "\n a cat \n", "[image: a cat]"},
      {"nothing said", true, B64("cat"), " \n", "[image omitted: the vision model could not describe it]"},
      {"invalid base64", true, "Q", "unused", "[image omitted: it could not be fetched]"},
      {"no describer", false, B64("cat"), "unused", "[image omitted: tiny-model has no vision and no vision model is configured]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    if (!c.hasDescriber) s.mc.Describer = nullptr;
    s.describer->answer = [&](std::string_view) { return c.answer; };
    Value out = ProcessMessages(
        base::Context(), UserBody(R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + c.data + R"("}})"),
        s.mc);
    EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), c.want);
  }
}

// An address source without an address is a fetch that cannot be made, never empty inline data:
// neither the reader nor the describer may be handed zero bytes.
TEST(ProcessMessages, AddressSourcesWithoutAnAddress) {
  struct Case {
    std::string name;
    std::string block;
    std::string want;
  };
  // A missing, empty or non-string address gets the same notice as an address with a foreign
  // scheme. Image notices do not give the reason, so both image cases read alike.
  const std::vector<Case> cases = {
      {"document, empty address", R"({"type":"document","title":"f","source":{"type":"url","url":""}})",
       "[document: f could not be read (only http and https URLs are fetched)]"},
      {"document, no address", R"({"type":"document","title":"f","source":{"type":"url"}})",
       "[document: f could not be read (only http and https URLs are fetched)]"},
      {"document, address not a string", R"({"type":"document","title":"f","source":{"type":"url","url":7}})",
       "[document: f could not be read (only http and https URLs are fetched)]"},
      {"image, empty address", R"({"type":"image","source":{"type":"url","url":""}})",
       "[image omitted: it could not be fetched]"},
      {"image, no address", R"({"type":"image","source":{"type":"url"}})", "[image omitted: it could not be fetched]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    Value out = ProcessMessages(base::Context(), UserBody(c.block), s.mc);
    EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), c.want);
    // Zero bytes handed to a fake would leave an entry here, even if the text in the conversation
    // looked right.
    EXPECT_TRUE(s.reader->Inputs().empty());
    EXPECT_TRUE(s.describer->Seen().empty());
  }
}

TEST(ProcessMessages, InlineDataOverTheLimitIsRefusedBeforeDecoding) {
  // 44,739,244 Base64 characters would decode to more than 32 MiB.
  Value big(std::string(44739244, 'A'));
  // 44,739,244 characters are 11,184,811 groups of four, or 33,554,433 bytes: one more than 32
  // MiB. The blocks are built as values rather than parsed, and both refer to the one large
  // string, since values share on copy.
  Value docBlock(jsonx::Object{{"type", Value("document")},
                               {"source", Value(jsonx::Object{{"type", Value("base64")}, {"data", big}})}});
  Value imgBlock(jsonx::Object{
      {"type", Value("image")},
      {"source", Value(jsonx::Object{{"type", Value("base64")}, {"media_type", Value("image/png")}, {"data", big}})}});
  Value body(jsonx::Object{{"messages", Value(jsonx::Array{Value(jsonx::Object{
                                            {"role", Value("user")}, {"content", Value(jsonx::Array{docBlock, imgBlock})}})})}});
  Rig s;
  Value out = ProcessMessages(base::Context(), body, s.mc);
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), "[document: document could not be read (too large, over 32 MiB)]");
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 1, "text"}), "[image omitted: it could not be fetched]");
  // Neither fake was entered, so the refusal came before any feature call.
  EXPECT_EQ(s.gate->calls, 0);

  // Just at a small limit still passes; one group more does not.
  Rig t;
  // Four characters decode to 3 bytes, which the limit allows; "QUJDQUJD" decodes to 6 and is
  // refused. The notice gives the limit in whole MiB, so 3 bytes are shown as 0.
  t.mc.MaxFetchBytes = 3;
  Value at = ProcessMessages(base::Context(), UserBody(R"({"type":"document","source":{"type":"base64","data":"QUJD"}})"), t.mc);
  EXPECT_EQ(TextAt(at, {"messages", 0, "content", 0, "text"}), "[document: document]\nread:ABC");
  Value over = ProcessMessages(base::Context(), UserBody(R"({"type":"document","source":{"type":"base64","data":"QUJDQUJD"}})"), t.mc);
  EXPECT_EQ(TextAt(over, {"messages", 0, "content", 0, "text"}), "[document: document could not be read (too large, over 0 MiB)]");
}

TEST(ProcessMessages, InvalidBase64Document) {
  Rig s;
  // Both characters are dropped as stray, which leaves nothing from a non-empty input, and
  // decodeLenient reports that as a failure instead of an empty document.
  Value out = ProcessMessages(base::Context(), UserBody(R"({"type":"document","title":"x","source":{"type":"base64","data":"!!"}})"), s.mc);
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), "[document: x could not be read (invalid base64)]");
  EXPECT_TRUE(s.reader->Inputs().empty());
}

TEST(ProcessMessages, AtMostFourJobsAtOnce) {
  Rig s;
  // Makes the first calls wait for one another, so the peak is reached whatever the scheduling.
  s.gate->holdUntil = 4;
  std::string blocks;
  // Each payload is different, so no two jobs merge: 7 documents and 7 images make 14 calls.
  // Document i lands at index 2i and image i at 2i + 1, which puts the last pair at 12 and 13.
  for (int i = 0; i < 7; ++i) {
    if (!blocks.empty()) blocks += ",";
    blocks += R"({"type":"document","source":{"type":"base64","data":")" + B64("doc" + std::to_string(i)) + R"("}},)";
    blocks += R"({"type":"image","source":{"type":"base64","data":")" + B64("img" + std::to_string(i)) + R"("}})";
  }
  Value out = ProcessMessages(base::Context(), UserBody(blocks), s.mc);
  EXPECT_EQ(s.gate->calls, 14);
  // Checked for equality, so it fails both when a fifth call gets in and when the jobs do not run
  // side by side.
  EXPECT_EQ(s.gate->maxInFlight, 4);
  // Results go to the place of their block, however the jobs finished.
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 12, "text"}), "[document: document]\nread:doc6");
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 13, "text"}), "[image: a picture of img6]");
}

// ---- fetching ----

class Fetching : public ::testing::Test {
 protected:
  // Runs before each test, and each test has its own fixture and server, so request counts start
  // at zero. Media types come in mixed case, with parameters and with spaces, to exercise their
  // clean-up.
  void SetUp() override {
    server_.Route("GET", "/notes", fakes::Reply::Text(200, "plain words", "TEXT/Plain; charset=UTF-8"));
    server_.Route("GET", "/report", fakes::Reply::Text(200, "%PDF-bytes", " Application/PDF ; x=y"));
    server_.Route("GET", "/untyped", fakes::Reply::Text(200, "raw", ""));
    server_.Route("GET", "/missing", fakes::Reply::Text(404, "no such thing"));
    // Exactly 1,048,576 bytes, with the next route one byte longer: the two sides of a 1 MiB
    // limit.
    server_.Route("GET", "/exact", fakes::Reply::Text(200, std::string(1 << 20, 'x'), "application/pdf"));
    server_.Route("GET", "/big", fakes::Reply::Text(200, std::string((1 << 20) + 1, 'x'), "application/pdf"));
    // The target is this same server on the loopback interface, which makes it a redirect to a
    // private address.
    server_.Route("GET", "/hop", fakes::Reply::Redirect(302, server_.url() + "/notes"));
    server_.Route("GET", "/cat.png", fakes::Reply::Text(200, "meow", "image/png"));
  }

  // The title is fixed at "f", so notices from these tests start with "[document: f".
  Value DocAt(std::string_view url) {
    return UserBody(R"({"type":"document","title":"f","source":{"type":"url","url":")" + std::string(url) + R"("}})");
  }

  fakes::Server server_;
};

TEST_F(Fetching, DocumentsByAddress) {
  struct Case {
    std::string name;
    std::string url;
    std::string want;
    std::string readerMediaType;  // empty: the reader is not called
  };
  const std::string base = server_.url();
  // A text/plain answer is inlined whatever its capitals or parameters, while others go to the
  // reader with the media type cut at ";" and lower-cased. An answer without a type becomes
  // application/octet-stream, unlike inline data, which is taken as PDF. The scheme is compared
  // without regard to case: substr(4) removes "http" so that "HTTP" can take its place.
  const std::vector<Case> cases = {
      {"text in capitals with a parameter is inlined", base + "/notes", "[document: f]\nplain words", ""},
      {"media type cut at the parameter and lower-cased", base + "/report", "[document: f]\nread:%PDF-bytes", "application/pdf"},
      {"no content type", base + "/untyped", "[document: f]\nread:raw", "application/octet-stream"},
      {"status 404", base + "/missing", "[document: f could not be read (HTTP 404)]", ""},
      {"exactly at the limit", base + "/exact", "[document: f]\nread:" + std::string(1 << 20, 'x'), "application/pdf"},
      {"over the limit", base + "/big", "[document: f could not be read (too large, over 1 MiB)]", ""},
      {"ftp address", "ftp://127.0.0.1/notes", "[document: f could not be read (only http and https URLs are fetched)]", ""},
      {"no scheme", "127.0.0.1/notes", "[document: f could not be read (only http and https URLs are fetched)]", ""},
      {"scheme in capitals", "HTTP" + base.substr(4) + "/notes", "[document: f]\nplain words", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    s.mc.Fetcher = upstream::NewClient();
    // Equal to the size of the "/exact" body, so that one passes and "/big" does not. It is also
    // the 1 MiB named in the notice.
    s.mc.MaxFetchBytes = 1 << 20;
    Value out = ProcessMessages(base::Context(), DocAt(c.url), s.mc);
    EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), c.want);
    auto inputs = s.reader->Inputs();
    // The reader is expected exactly when a media type is listed; inlined text and failed fetches
    // must not reach it. Stopping here also protects the index below.
    ASSERT_EQ(inputs.size(), c.readerMediaType.empty() ? 0u : 1u);
    if (!inputs.empty()) {
      EXPECT_EQ(inputs[0].MediaType, c.readerMediaType);
    }
  }
  // The server is shared by all the cases, so this looks at every request they caused.
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(Fetching, RedirectToPrivateAddressIsRefused) {
  Rig s;
  s.mc.Fetcher = upstream::NewClient();
  // The first address is on the loopback interface too and is fetched; the rule tested here
  // applies to where a redirect leads.
  Value out = ProcessMessages(base::Context(), DocAt(server_.url() + "/hop"), s.mc);
  std::string text = TextAt(out, {"messages", 0, "content", 0, "text"});
  // Only the fixed opening and the reason are checked, which leaves the client free to word the
  // rest of the error.
  EXPECT_THAT(text, HasSubstr("[document: f could not be read (could not fetch it: "));
  EXPECT_THAT(text, HasSubstr("redirect to a private address refused"));
  EXPECT_THAT(text, Not(HasSubstr("127.0.0.1"))) << "the description is scrubbed";
  // Refusing must happen before the redirect is followed, so the target route may not see a
  // request.
  EXPECT_EQ(server_.Requests("GET", "/notes").size(), 0u);
}

TEST_F(Fetching, UsesTheGivenFetcherWithTheHeaderTimeout) {
  // Held through shared pointers because the timer function is handed over to the client, and its
  // copies then do not depend on this test's locals.
  auto mu = std::make_shared<std::mutex>();  // guards: timeouts
  auto timeouts = std::make_shared<std::vector<base::Duration>>();
  upstream::ClientOptions options;
  // Stands in for the real timer: it notes the requested duration and returns a stop function that
  // reports success. The expiry callback is dropped, so the timeout cannot fire during the test.
  options.StartTimer = [mu, timeouts](base::Duration d, std::function<void()>) {
    std::lock_guard lk(*mu);
    timeouts->push_back(d);
    return std::function<bool()>([] { return true; });
  };
  Rig s;
  s.mc.Fetcher = upstream::NewClient(options);
  Value out = ProcessMessages(base::Context(), DocAt(server_.url() + "/notes"), s.mc);
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), "[document: f]\nplain words");
  std::lock_guard lk(*mu);
  // One fetch starts one timer, of 60 seconds. A second entry, or another duration, would fail the
  // comparison.
  EXPECT_EQ(*timeouts, std::vector<base::Duration>{std::chrono::seconds(60)});
}

TEST_F(Fetching, DefaultFetcherWhenNoneIsGiven) {
  Rig s;
  // Guards the premise of the test: if the rig ever supplied a client, the default one would no
  // longer be exercised.
  ASSERT_FALSE(s.mc.Fetcher.has_value());
  Value first = ProcessMessages(base::Context(), DocAt(server_.url() + "/notes"), s.mc);
  EXPECT_EQ(TextAt(first, {"messages", 0, "content", 0, "text"}), "[document: f]\nplain words");
  // Jobs of one request asking for it at the same moment.
  std::string blocks;
  // The titles t0 to t3 differ, and a title is part of a document's key, so one address still
  // gives four separate jobs, as many as may run at once.
  for (int i = 0; i < 4; ++i) {
    if (i) blocks += ",";
    blocks += R"({"type":"document","title":"t)" + std::to_string(i) + R"(","source":{"type":"url","url":")" + server_.url() +
              R"(/notes"}})";
  }
  Value many = ProcessMessages(base::Context(), UserBody(blocks), s.mc);
  EXPECT_EQ(TextAt(many, {"messages", 0, "content", 3, "text"}), "[document: t3]\nplain words");
}

TEST_F(Fetching, ImagesByAddress) {
  struct Case {
    std::string name;
    std::string url;
    bool describer;
    std::string want;
    size_t requests;
  };
  // The request count shows where each case stops. With no describer the image is not fetched at
  // all, since nobody could use it, and a foreign scheme is refused before any connection.
  const std::vector<Case> cases = {
      {"fetched and described", server_.url() + "/cat.png", true, "[image: a picture of meow]", 1},
      {"not found", server_.url() + "/missing", true, "[image omitted: it could not be fetched]", 1},
      {"ftp", "ftp://127.0.0.1/cat.png", true, "[image omitted: it could not be fetched]", 0},
      {"no describer, nothing fetched", server_.url() + "/cat.png", false,
       "[image omitted: tiny-model has no vision and no vision model is configured]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so earlier requests must be cleared for the count to belong to
    // this case.
    server_.ClearRequests();
    Rig s;
    if (!c.describer) s.mc.Describer = nullptr;
    Value out =
        ProcessMessages(base::Context(), UserBody(R"({"type":"image","source":{"type":"url","url":")" + c.url + R"("}})"), s.mc);
    EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), c.want);
    EXPECT_EQ(server_.RequestCount(), c.requests);
  }
}

TEST_F(Fetching, CancelledRequestFailsLikeAnyOtherFetch) {
  Rig s;
  base::Context ctx = base::Context::WithCancel(base::Context());
  // Cancelled before the call, so the fetch cannot succeed. The caller still gets a complete body
  // with a notice in it, not an error.
  ctx.Cancel();
  Value out = ProcessMessages(ctx, DocAt(server_.url() + "/notes"), s.mc);
  EXPECT_EQ(TextAt(out, {"messages", 0, "content", 0, "text"}), "[document: f could not be read (could not fetch it: cancelled)]");
}

// ---- OpenAI roads ----

TEST(ProcessChatMessages, PartsAndTheirReplacements) {
  std::string png = B64("PNG");
  std::string pdf = B64("%PDF-1.7");
  struct Case {
    std::string name;
    std::string part;
    bool vision;
    std::string want;  // the replacement text; empty: the part stays as it is
  };
  // Vision keeps an image part as it is, with two exceptions: a file id is replaced because it
  // cannot be read, and a PDF data URL is a document even in an image part. File parts are
  // replaced whatever the vision. Bare Base64 gets its type from data and name, so " notes.md " is
  // inlined as text while "blob.bin" goes to the reader as PDF. A name inside the "file" object
  // wins over the outer one even when empty. The name of an input_file is trimmed here, while that
  // of the image part keeps its leading space.
  const std::vector<Case> cases = {
      {"inline image, no vision", R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + png + R"("}})", false,
       "[image: a picture of PNG]"},
      {"inline image, vision", R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + png + R"("}})", true, ""},
      {"image address as a string", R"({"type":"input_image","image_url":"data:image/png;base64,)" + png + R"("})", false,
       "[image: a picture of PNG]"},
      {"image by url member", R"({"type":"image_url","url":"data:image/png;base64,)" + png + R"("})", false,
       "[image: a picture of PNG]"},
      {"image by address, vision", R"({"type":"image_url","image_url":{"url":"https://x.test/a.png"}})", true, ""},
      {"not-base64 data URL, no vision", R"({"type":"image_url","image_url":{"url":"data:image/png,raw"}})", false,
       "[image omitted: it could not be fetched]"},
      {"file id image, even with vision", R"({"type":"input_image","file_id":"file-1"})", true,
       "[image omitted: it is attached by file id, which mirefold cannot read]"},
      {"PDF data URL is a document whatever the vision",
       R"({"type":"image_url","filename":" scan.pdf","image_url":{"url":"data:application/pdf;base64,)" + pdf + R"("}})", true,
       "[document:  scan.pdf]\nread:%PDF-1.7"},
      {"file with a data URL", R"({"type":"file","file":{"filename":"notes.txt","file_data":"data:text/plain;base64,)" +
                                   B64("hi there") + R"("}})",
       true, "[document: notes.txt]\nhi there"},
      {"bare base64 guessed from the name", R"({"type":"input_file","filename":" notes.md ","file_data":")" + B64("# Title") + R"("})",
       true, "[document: notes.md]\n# Title"},
      {"bare base64 guessed from the data", R"({"type":"input_file","filename":"blob.bin","file_data":")" + pdf + R"("})", true,
       "[document: blob.bin]\nread:%PDF-1.7"},
      {"file object's empty name wins", R"({"type":"file","filename":"outer.pdf","file":{"filename":"","file_data":")" + pdf + R"("}})",
       true, "[document: document]\nread:%PDF-1.7"},
      {"file by address", R"({"type":"input_file","filename":"a.pdf","file_url":"ftp://x.test/a.pdf"})", true,
       "[document: a.pdf could not be read (only http and https URLs are fetched)]"},
      {"file with nothing", R"({"type":"input_file"})", true,
       "[attached file \"unnamed file\" could not be read: only inline file_data is supported]"},
      {"file with only a name", R"({"type":"file","file":{"filename":"x.docx","file_id":"f"}})", true,
       "[attached file \"x.docx\" could not be read: only inline file_data is supported]"},
      {"text part", R"({"type":"text","text":"hello"})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig s;
    s.mc.ModelHasVision = c.vision;
    Value messages = J(R"([{"role":"user","content":[)" + c.part + "]}]");
    std::string before = jsonx::Marshal(messages);
    jsonx::Array out = ProcessChatMessages(base::Context(), *messages.array(), s.mc);
    ASSERT_EQ(out.size(), 1u);
    const Value& part = *jsonx::Get(out[0], {"content", 0});
    if (c.want.empty()) {
      // An untouched part must be the same object as in the input, although the message around it
      // was copied.
      EXPECT_EQ(part.object(), jsonx::Get(messages, {0, "content", 0})->object());
    } else {
      // Comparing the serialized part leaves no room for members beyond "text" and "type".
      EXPECT_EQ(jsonx::Marshal(part), jsonx::Marshal(Value(jsonx::Object{{"text", Value(c.want)}, {"type", Value("text")}})));
    }
    EXPECT_EQ(jsonx::Marshal(messages), before);
  }
}

TEST(ProcessChatMessages, EveryItemIsACopyAndToolMessagesGetTextParts) {
  Rig s;
  std::string png = B64("PNG");
  std::string image = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + png + R"("}})";
  // The items cover a message without parts, an item that is not an object, a user message, and a
  // tool message carrying the same image under both "content" and "output".
  Value messages = J(R"([{"role":"system","content":"be brief"},"stray",
      {"role":"user","content":[{"type":"text","text":"a"},)" + image + R"(]},
      {"role":"tool","tool_call_id":"c1","content":[)" + image + R"(],"output":[)" + image + "]}]");
  jsonx::Array out = ProcessChatMessages(base::Context(), *messages.array(), s.mc);
  ASSERT_EQ(out.size(), 4u);
  const jsonx::Array& in = *messages.array();
  // Unlike ProcessMessages, which hands back its input when nothing changes, this road copies each
  // object item; the next check shows that the content is still equal.
  EXPECT_NE(out[0].object(), in[0].object());
  EXPECT_EQ(jsonx::Marshal(out[0]), jsonx::Marshal(in[0]));
  EXPECT_EQ(jsonx::Marshal(out[1]), "\"stray\"");
  EXPECT_EQ(TextAt(out[2], {"content", 1, "type"}), "text");
  // Tool messages get plain "text" here: the marker type belongs to Messages tool results and
  // Responses outputs.
  EXPECT_EQ(TextAt(out[3], {"content", 0, "type"}), "text");
  EXPECT_EQ(TextAt(out[3], {"content", 0, "text"}), "[image: a picture of PNG]");
  EXPECT_EQ(TextAt(out[3], {"tool_call_id"}), "c1");
  // "output" means nothing to chat completions.
  EXPECT_EQ(jsonx::Get(out[3], {"output"})->array(), jsonx::Get(in[3], {"output"})->array());
  EXPECT_EQ(s.describer->Seen().size(), 1u) << "the same image is described once";
}

TEST(ProcessResponsesInput, PartTypesByWhereThePartSits) {
  Rig s;
  std::string image = R"({"type":"input_image","image_url":"data:image/jpeg;base64,)" + B64("JPG") + R"("})";
  // One image in four items covers the shapes an output can have: a list of parts, an object with
  // its own "content" list, and a plain string. The object form must keep its other members, hence
  // "kind".
  Value input = J(R"([
      {"type":"message","role":"user","content":[{"type":"input_text","text":"see"},)" + image + R"(]},
      {"type":"function_call_output","call_id":"c1","output":[)" + image + R"(]},
      {"type":"function_call_output","call_id":"c2","output":{"kind":"x","content":[)" + image + R"(]}},
      {"type":"function_call_output","call_id":"c3","output":"plain text"}])");
  std::string before = jsonx::Marshal(input);
  jsonx::Array out = ProcessResponsesInput(base::Context(), *input.array(), s.mc);
  ASSERT_EQ(out.size(), 4u);
  const std::string text = "[image: a picture of JPG]";
  EXPECT_EQ(TextAt(out[0], {"content", 1, "type"}), "input_text");
  EXPECT_EQ(TextAt(out[0], {"content", 1, "text"}), text);
  EXPECT_EQ(TextAt(out[1], {"output", 0, "type"}), "mirefold_attachment_text");
  EXPECT_EQ(TextAt(out[1], {"output", 0, "text"}), text);
  EXPECT_EQ(TextAt(out[2], {"output", "content", 0, "type"}), "mirefold_attachment_text");
  EXPECT_EQ(TextAt(out[2], {"output", "kind"}), "x");
  EXPECT_EQ(TextAt(out[3], {"output"}), "plain text");
  EXPECT_EQ(jsonx::Marshal(input), before);
  // Three places use the image but it is described once; the part type is not part of what
  // identifies it.
  EXPECT_EQ(s.describer->Seen(), std::vector<std::string>{"image/jpeg:JPG"});
}

TEST(ProcessResponsesInput, AtMostFourJobsAtOnce) {
  Rig s;
  s.gate->holdUntil = 4;
  std::string parts;
  // The files share a name and differ in their bytes, which is enough to make nine separate jobs.
  for (int i = 0; i < 9; ++i) {
    if (i) parts += ",";
    parts += R"({"type":"input_file","filename":"f.pdf","file_data":")" + B64("%PDF " + std::to_string(i)) + R"("})";
  }
  Value input = J(R"([{"type":"message","role":"user","content":[)" + parts + "]}]");
  jsonx::Array out = ProcessResponsesInput(base::Context(), *input.array(), s.mc);
  EXPECT_EQ(s.gate->calls, 9);
  // The Responses road has to keep to the same limit as the Messages road, and reach it.
  EXPECT_EQ(s.gate->maxInFlight, 4);
  // The ninth file is checked because it cannot be among the first four started, so its text comes
  // from a job that had to wait for a free place.
  EXPECT_EQ(TextAt(out[0], {"content", 8, "text"}), "[document: f.pdf]\nread:%PDF 8");
}

}  // namespace
}  // namespace mirefold::media
