// FakeFileSystem stands in for the disk in tests: files held in memory by path,
// with faults a test can switch on: a path that cannot be checked, read, opened
// or replaced, and a file that shrinks or is written once a given number of its
// bytes has been read. It records every replaced content. Safe from any thread. For test code
// only.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/thread_annotations.h"

namespace hoistr::platform {

class FakeFileSystem : public FileSystem {
 public:
  void put(const std::string& path, std::string content) {
    MutexLock lock(mu_);
    files_[path] = newContent(std::move(content));
  }
  std::optional<std::string> content(const std::string& path) const {
    MutexLock lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    MutexLock fileLock(it->second->mu);
    return it->second->bytes;
  }
  // Every call on the path fails with the error text.
  void breakPath(const std::string& path, std::string error) {
    MutexLock lock(mu_);
    broken_[path] = std::move(error);
  }
  // Replacing the path fails with the error text; reading it still works.
  void refuseReplace(const std::string& path, std::string error) {
    MutexLock lock(mu_);
    refusedReplace_[path] = std::move(error);
  }
  // Once `after` bytes of the file have been read, through any of its opened
  // handles, it keeps only its first `size` bytes, as when another program
  // truncates it.
  void shrinkAfterReading(const std::string& path, size_t after, size_t size) {
    MutexLock lock(mu_);
    auto& file = files_.at(path);
    MutexLock fileLock(file->mu);
    file->shrinkAfter = after;
    file->shrinkTo = size;
  }
  // Once `after` bytes of the file have been read, its content becomes `bytes`,
  // as when another program writes it; its stamp changes with it.
  void changeAfterReading(const std::string& path, size_t after, std::string bytes) {
    MutexLock lock(mu_);
    auto& file = files_.at(path);
    MutexLock fileLock(file->mu);
    file->changeAfter = after;
    file->changeTo = std::move(bytes);
  }
  // The opened file's stamp (its size), or its every seek, fails with the error text.
  void failSize(const std::string& path, std::string error) {
    MutexLock lock(mu_);
    auto& file = files_.at(path);
    MutexLock fileLock(file->mu);
    file->sizeError = std::move(error);
  }
  void failSeek(const std::string& path, std::string error) {
    MutexLock lock(mu_);
    auto& file = files_.at(path);
    MutexLock fileLock(file->mu);
    file->seekError = std::move(error);
  }
  // The bytes read so far from the file, through all of its opened handles.
  size_t bytesRead(const std::string& path) const {
    MutexLock lock(mu_);
    const auto& file = files_.at(path);
    MutexLock fileLock(file->mu);
    return file->read;
  }
  // The contents given to replaceFile, in order.
  std::vector<std::pair<std::string, std::string>> replaced() const {
    MutexLock lock(mu_);
    return replaced_;
  }

  Result<bool> exists(const std::string& path) override {
    MutexLock lock(mu_);
    if (auto e = broken_.find(path); e != broken_.end()) return fail(Error(e->second));
    return files_.contains(path);
  }
  Result<std::string> readWholeFile(const std::string& path) override {
    MutexLock lock(mu_);
    if (auto e = broken_.find(path); e != broken_.end()) return fail(Error(e->second));
    auto it = files_.find(path);
    if (it == files_.end()) return fail(Error("open " + path + ": No such file or directory"));
    MutexLock fileLock(it->second->mu);
    return it->second->bytes;
  }
  Error replaceFile(const std::string& path, std::string_view content) override {
    MutexLock lock(mu_);
    if (auto e = broken_.find(path); e != broken_.end()) return Error(e->second);
    if (auto e = refusedReplace_.find(path); e != refusedReplace_.end()) return Error(e->second);
    files_[path] = newContent(std::string(content));
    replaced_.emplace_back(path, std::string(content));
    return Error::OK();
  }
  Result<std::unique_ptr<InputFile>> openForReading(const std::string& path) override {
    MutexLock lock(mu_);
    if (auto e = broken_.find(path); e != broken_.end()) return fail(Error(e->second));
    auto it = files_.find(path);
    if (it == files_.end()) return fail(Error("open " + path + ": No such file or directory"));
    return std::make_unique<Open>(it->second);
  }

 private:
  struct Content {
    explicit Content(std::string b) : bytes(std::move(b)) {}
    Mutex mu;
    std::string bytes GUARDED_BY(mu);
    std::optional<size_t> shrinkAfter GUARDED_BY(mu);
    size_t shrinkTo GUARDED_BY(mu) = 0;
    std::optional<size_t> changeAfter GUARDED_BY(mu);
    std::string changeTo GUARDED_BY(mu);
    int64_t modified GUARDED_BY(mu) = 0;  // how many times it was written
    size_t read GUARDED_BY(mu) = 0;
    std::optional<std::string> sizeError GUARDED_BY(mu), seekError GUARDED_BY(mu);
  };

  static std::shared_ptr<Content> newContent(std::string bytes) {
    return std::make_shared<Content>(std::move(bytes));
  }

  class Open : public InputFile {
   public:
    explicit Open(std::shared_ptr<Content> content) : content_(std::move(content)) {}
    Error seek(int64_t offset) override {
      MutexLock lock(content_->mu);
      if (content_->seekError) return Error(*content_->seekError);
      if (offset < 0) return Error("seek: Invalid argument");
      pos_ = static_cast<size_t>(offset);
      return Error::OK();
    }
    Result<FileStamp> stamp() override {
      MutexLock lock(content_->mu);
      if (content_->sizeError) return fail(Error(*content_->sizeError));
      return FileStamp{static_cast<int64_t>(content_->bytes.size()), content_->modified};
    }
    ReadResult read(char* buffer, size_t size) override {
      ReadResult r = readAt(static_cast<int64_t>(pos_), buffer, size);
      pos_ += r.count;
      return r;
    }
    ReadResult readAt(int64_t offset, char* buffer, size_t size) override {
      Content& c = *content_;
      MutexLock lock(c.mu);
      auto at = static_cast<size_t>(offset);
      size_t n = at < c.bytes.size() ? std::min(size, c.bytes.size() - at) : 0;
      std::memcpy(buffer, c.bytes.data() + at, n);
      c.read += n;
      if (c.shrinkAfter && c.read >= *c.shrinkAfter && c.bytes.size() > c.shrinkTo) {
        c.bytes.resize(c.shrinkTo);
        ++c.modified;
      }
      if (c.changeAfter && c.read >= *c.changeAfter) {
        c.bytes = std::move(c.changeTo);
        c.changeAfter.reset();
        ++c.modified;
      }
      return {n, Error::OK()};
    }

   private:
    std::shared_ptr<Content> content_;
    size_t pos_ = 0;
  };

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Content>> files_ GUARDED_BY(mu_);
  std::map<std::string, std::string> broken_ GUARDED_BY(mu_);
  std::map<std::string, std::string> refusedReplace_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> replaced_ GUARDED_BY(mu_);
};

}  // namespace hoistr::platform
