// Stand-ins for the server's side of an exchange, for handler tests without sockets: a body
// held in memory and a writer that records what the handler wrote.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace mirefold::http {

// A body held in memory.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A ResponseWriter that records what a handler writes, for handler tests without sockets.
class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view bytes) override;
  base::Error Flush() override;
  void CloseAfterReply() override { closeAfterReply_ = true; }
  base::Error End() override;
  base::Error Abort() override;

  // Every Write from the n-th on (counting from 0) fails, as a dead socket would.
  void FailWritesFrom(int n) { failFrom_ = n; }

  int Status() const { return status_; }            // 0 until written
  const http::Header& SentHeader() const { return sentHeader_; }  // as of the first write or flush
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }
  // The body as it stood at each Flush, in order: what a client would have received by then.
  const std::vector<std::string>& Flushed() const { return flushed_; }
  bool ClosesAfterReply() const { return closeAfterReply_; }
  bool Ended() const { return ended_; }  // End was called
  bool Aborted() const { return aborted_; }  // Abort was called: the client saw the reply cut short

 private:
  void commit();
  http::Header header_;
  http::Header sentHeader_;
  bool committed_ = false;
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
  int failFrom_ = -1;
  bool failed_ = false;
  int flushes_ = 0;
  std::vector<std::string> flushed_;
  bool closeAfterReply_ = false;
  bool ended_ = false;
  bool aborted_ = false;
};

inline base::Result<size_t> StringBody::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

inline void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status < 100 || status > 999 ? 500 : status;
  commit();
}

inline void ResponseRecorder::commit() {
  if (committed_) return;
  committed_ = true;
  sentHeader_ = header_;
}

inline base::Error ResponseRecorder::Write(std::string_view bytes) {
  if (ended_ || aborted_) return base::Error(kErrReplyEnded);
  if (status_ == 0) WriteHeader(200);
  int n = writes_++;
  if (failed_ || (failFrom_ >= 0 && n >= failFrom_)) {
    failed_ = true;
    return base::Error::New("write tcp: broken pipe");
  }
  body_.append(bytes);
  return {};
}

inline base::Error ResponseRecorder::Flush() {
  if (ended_ || aborted_) return {};
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Error::New("write tcp: broken pipe");
  ++flushes_;
  flushed_.push_back(body_);
  return {};
}

inline base::Error ResponseRecorder::End() {
  if (ended_ || aborted_) return {};
  base::Error err = Flush();
  ended_ = true;
  return err;
}

inline base::Error ResponseRecorder::Abort() {
  if (ended_ || aborted_) return {};
  base::Error err = Flush();
  aborted_ = true;
  return err;
}

}  // namespace mirefold::http
