#pragma once

// Small helpers for the Windows tests: unique names, the system's own error
// texts, and guards that put environment variables back as they were.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zeq::test {

// A name no other test (in this or another process) uses at the same time.
inline std::wstring unique_name(const wchar_t* stem) {
    static std::atomic<unsigned> counter{0};
    return std::wstring(L"zeq-test-") + stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1));
}

inline std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], bytes, nullptr, nullptr);
    return out;
}

// True when the tests run under wine rather than Windows.
inline bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What the system says about `code`, without the line break it ends with.
inline std::string system_text(DWORD code) {
    wchar_t buffer[1024] = {};
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                  1024, nullptr);
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) {
        --length;
    }
    return narrow(std::wstring(buffer, length));
}

// Sets (or, with nullopt, removes) a variable of this process for the
// guard's lifetime.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::wstring name, const std::optional<std::wstring>& value) : name_(std::move(name)) {
        const DWORD size = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (size > 0) {
            std::wstring old(size, L'\0');
            const DWORD written = GetEnvironmentVariableW(name_.c_str(), &old[0], size);
            old.resize(written);
            previous_ = old;
        }
        SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }
    ~ScopedEnvironmentVariable() { SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr); }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> previous_;
};

// A fresh folder under the temporary folder, removed with all it holds.
class ScopedTempFolder {
public:
    explicit ScopedTempFolder(const wchar_t* stem) {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        path_ = std::wstring(temp);
        if (!path_.empty() && path_.back() != L'\\') {
            path_ += L'\\';
        }
        path_ += unique_name(stem);
        std::error_code ignored;
        std::filesystem::create_directories(path_, ignored);
    }
    ~ScopedTempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

    // The folder, without a trailing separator.
    const std::wstring& path() const { return path_; }
    bool exists() const { return std::filesystem::is_directory(path_); }

private:
    std::wstring path_;
};

// Creates an (empty, or given) file and every missing folder above it; takes
// away the file and the folders it created.
class ScopedFile {
public:
    explicit ScopedFile(std::wstring path, const std::string& contents = std::string()) : path_(std::move(path)) {
        std::filesystem::path folder = std::filesystem::path(path_).parent_path();
        std::error_code error;
        while (!folder.empty() && !std::filesystem::exists(folder, error)) {
            created_folders_.push_back(folder);
            folder = folder.parent_path();
        }
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), error);
        const HANDLE file =
            CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ok_ = contents.empty() ||
                  (WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                   written == contents.size());
            CloseHandle(file);
        }
    }
    ~ScopedFile() {
        DeleteFileW(path_.c_str());
        for (const std::filesystem::path& folder : created_folders_) {  // deepest first
            RemoveDirectoryW(folder.c_str());
        }
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    bool ok() const { return ok_; }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
    std::vector<std::filesystem::path> created_folders_;
    bool ok_ = false;
};

}  // namespace zeq::test
