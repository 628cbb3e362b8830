// An environment variable set while this stands (for the test and the
// children it starts), put back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace korrin::testkit {

class ScopedEnv {
public:
    ScopedEnv(const char* nameValue, const std::optional<std::string>& value) : name(nameValue) {
        if (const char* old = std::getenv(name)) previous = old;
        Set(value);
    }
    ~ScopedEnv() { Set(previous); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& value) const {
#ifdef _WIN32
        // An empty value removes the variable there.
        _putenv_s(name, value ? value->c_str() : "");
#else
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
#endif
    }

    const char* name;
    std::optional<std::string> previous;
};

}  // namespace korrin::testkit
