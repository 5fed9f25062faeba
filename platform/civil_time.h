// Civil (calendar) time from seconds since the epoch, by arithmetic alone:
// no time-zone database, no lock, no heap, unlike localtime. For texts
// written where those cannot be had (signal handlers, fault reports). The
// local offset is taken once beforehand by whoever shows local time.
// Header-only; async-signal-safe.
#ifndef TERNIX_PLATFORM_CIVIL_TIME_H
#define TERNIX_PLATFORM_CIVIL_TIME_H

namespace ternix {

struct CivilTime {
  long year;
  int month;   // 1-12
  int day;     // 1-31
  int hour;
  int minute;
  int second;
};

// The proleptic Gregorian date of a count of days since 1970-01-01.
inline void civil_from_days(long days, long* year, int* month, int* day) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Date and time of `seconds` since the epoch, shifted by `utc_offset`
// seconds (east of UTC positive).
inline CivilTime civil_time(long seconds, long utc_offset) {
  const long local = seconds + utc_offset;
  const long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const long secs = local - days * 86400;
  CivilTime t;
  civil_from_days(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  return t;
}

}  // namespace ternix

#endif  // TERNIX_PLATFORM_CIVIL_TIME_H
