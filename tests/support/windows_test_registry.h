/*
 * The constructor does all the work in order: it creates missing key levels, records the existing
 * value and writes the new one. Each step runs only if the previous one succeeded, and ok()
 * reports whether all three did. The destructor undoes the work whatever ok() says. Every access
 * goes through KEY_WOW64_64KEY.
 */
#pragma once

// Registry values that a test writes into the 64-bit view and takes away
// again: the value is put back as it was, and keys the guard created are
// deleted (deepest first).

#include <windows.h>

#include <string>
#include <vector>

namespace zeq::test {

class ScopedRegistryValue {
public:
    // `value_name` null sets the key's default value. `data` is stored with
    // its terminating zero.
    ScopedRegistryValue(HKEY root, std::wstring subkey, const wchar_t* value_name, DWORD type, const std::wstring& data)
        : root_(root), subkey_(std::move(subkey)), value_name_(value_name ? value_name : L"") {
        // The size is in bytes and includes the zero terminator: "ab" gives (2 + 1) * 2 = 6.
        const BYTE* bytes = reinterpret_cast<const BYTE*>(data.c_str());
        const DWORD size = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
        ok_ = create_keys() && save_previous() && set(type, bytes, size);
    }

    // A value of any type from raw bytes (e.g. REG_DWORD).
    ScopedRegistryValue(HKEY root, std::wstring subkey, const wchar_t* value_name, DWORD type,
                        const std::vector<BYTE>& data)
        : root_(root), subkey_(std::move(subkey)), value_name_(value_name ? value_name : L"") {
        ok_ = create_keys() && save_previous() && set(type, data.data(), static_cast<DWORD>(data.size()));
    }

    ~ScopedRegistryValue() {
        HKEY key = nullptr;
        // If the key cannot be opened, nothing is restored, but the created keys are still
        // deleted.
        if (RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
            if (had_previous_) {
                // The old value goes back with its own type and bytes.
                RegSetValueExW(key, value_name(), 0, previous_type_, previous_.data(),
                               static_cast<DWORD>(previous_.size()));
            } else {
                RegDeleteValueW(key, value_name());
            }
            RegCloseKey(key);
        }
        // created_ lists shallower keys first, so walking it backwards deletes children before
        // parents. RegDeleteKeyExW fails on a key that has subkeys, so a created level that has
        // meanwhile gained other keys stays.
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            RegDeleteKeyExW(root_, it->c_str(), KEY_WOW64_64KEY, 0);
        }
    }

    ScopedRegistryValue(const ScopedRegistryValue&) = delete;
    ScopedRegistryValue& operator=(const ScopedRegistryValue&) = delete;

    bool ok() const { return ok_; }

private:
    // An empty name becomes null, which the registry treats as the default value.
    const wchar_t* value_name() const { return value_name_.empty() ? nullptr : value_name_.c_str(); }

    // Creates the key one level at a time, remembering which levels are new.
    bool create_keys() {
        // "A\\B\\C" yields the levels "A", "A\\B" and "A\\B\\C". substr with npos takes the whole
        // path. Levels that already exist are simply opened.
        size_t from = 0;
        for (;;) {
            const size_t separator = subkey_.find(L'\\', from);
            const std::wstring level = subkey_.substr(0, separator);
            HKEY key = nullptr;
            DWORD disposition = 0;
            if (RegCreateKeyExW(root_, level.c_str(), 0, nullptr, 0, KEY_READ | KEY_WOW64_64KEY, nullptr, &key,
                                &disposition) != ERROR_SUCCESS) {
                return false;
            }
            RegCloseKey(key);
            if (disposition == REG_CREATED_NEW_KEY) {
                created_.push_back(level);
            }
            if (separator == std::wstring::npos) {
                return true;
            }
            from = separator + 1;
        }
    }

    bool save_previous() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
            return false;
        }
        DWORD size = 0;
        // The first query only measures the value. A missing value leaves had_previous_ false, so
        // the destructor deletes the value, and the step still succeeds.
        if (RegQueryValueExW(key, value_name(), nullptr, &previous_type_, nullptr, &size) == ERROR_SUCCESS) {
            previous_.resize(size);
            had_previous_ =
                RegQueryValueExW(key, value_name(), nullptr, &previous_type_, previous_.data(), &size) == ERROR_SUCCESS;
        }
        RegCloseKey(key);
        return true;
    }

    // Opens the key again with write access, because the earlier handles were read-only.
    bool set(DWORD type, const BYTE* data, DWORD size) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
            return false;
        }
        const bool set = RegSetValueExW(key, value_name(), 0, type, data, size) == ERROR_SUCCESS;
        RegCloseKey(key);
        return set;
    }

    HKEY root_;
    std::wstring subkey_;
    std::wstring value_name_;
    // The key levels that create_keys made new, shallowest first.
    std::vector<std::wstring> created_;
    bool had_previous_ = false;
    DWORD previous_type_ = 0;
    std::vector<BYTE> previous_;
    bool ok_ = false;
};

}  // namespace zeq::test
