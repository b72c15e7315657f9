// Captures every line logged through ACE, from every thread, while alive.
#ifndef VQ9_TESTS_ACE_LOG_CAPTURE_H
#define VQ9_TESTS_ACE_LOG_CAPTURE_H

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class AceLogCapture : public ACE_Log_Msg_Backend {
  public:
    // msg_backend is set for the whole process, so lines from every thread reach log(). CUSTOM
    // sends records to the backend, and clearing STDERR keeps them off the console while
    // capturing.
    AceLogCapture() {
        previous_ = ACE_Log_Msg::msg_backend(this);
        ACE_Log_Msg* log = ACE_Log_Msg::instance();
        previousFlags_ = log->flags();
        log->set_flags(ACE_Log_Msg::CUSTOM);
        log->clr_flags(ACE_Log_Msg::STDERR);
    }
    // set_flags only adds bits, so CUSTOM is cleared first, and the saved flags then restore
    // whatever was set before, STDERR included.
    ~AceLogCapture() override {
        ACE_Log_Msg* log = ACE_Log_Msg::instance();
        log->clr_flags(ACE_Log_Msg::CUSTOM);
        log->set_flags(previousFlags_);
        ACE_Log_Msg::msg_backend(previous_);
    }
    // Copying is deleted because each instance restores the previous backend once, in its
    // destructor.
    AceLogCapture(const AceLogCapture&) = delete;
    AceLogCapture& operator=(const AceLogCapture&) = delete;

    // open, reset and close have nothing to do and report success.
    int open(const ACE_TCHAR*) override { return 0; }
    int reset() override { return 0; }
    int close() override { return 0; }
    // log() runs on the logging thread, hence the lock. ACE_Log_Msg::instance() belongs to that
    // thread, so the file is the one it recorded. lines_ and files_ grow together with one entry
    // per line, and a null file becomes an empty string.
    ssize_t log(ACE_Log_Record& record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(record.msg_data());
        // The source file the logging thread recorded for this line.
        const char* file = ACE_Log_Msg::instance()->file();
        files_.emplace_back(file ? file : "");
        return 0;
    }

    // Returns a copy, so Matching searches it without holding the lock.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines that contain `text`.
    std::vector<std::string> Matching(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& l : Lines()) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    // The source file recorded with the first line that contains `text`.
    std::string SourceOf(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos) return files_[i];
        }
        // Returns an empty string when no line contains `text`.
        return {};
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        files_.clear();
    }

  private:
    ACE_Log_Msg_Backend* previous_ = nullptr;
    unsigned long previousFlags_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> files_;
};

#endif
