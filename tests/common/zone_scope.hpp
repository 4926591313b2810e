// Sets the process's time zone (TZ, then tzset) for a scope, and puts the old one back after it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace qznn::testzone {

class ZoneScope {
  public:
    explicit ZoneScope(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    std::string old_;
    bool had_ = false;
};

}  // namespace qznn::testzone
