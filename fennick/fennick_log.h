// fennick's log tag and its line logger on the main buffer.
#ifndef TERNIX_FENNICK_LOG_H
#define TERNIX_FENNICK_LOG_H

#include "platform/android_base.h"
#include "platform/android_log.h"

#define FENNICK_TAG "TERNIX fennick"

// printf-style line on the main log buffer: no allocation, signal-safe.
#define FENNICK_LOGI(...) __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, FENNICK_TAG, __VA_ARGS__)
#define FENNICK_LOGW(...) __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, FENNICK_TAG, __VA_ARGS__)
#define FENNICK_LOGE(...) __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, FENNICK_TAG, __VA_ARGS__)

// A FATAL message under our tag: `FENNICK_FATAL() << text;` logs it unless
// the tag is silenced, makes it the abort message and aborts, whatever the
// log level says (LOG_TO skips the message, and with it the abort, for a
// silenced tag: what fennick detects must not depend on what is logged).
// Allocates (the text); never returns.
#define FENNICK_FATAL() \
  ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::FATAL, FENNICK_TAG, -1).stream()

#endif  // TERNIX_FENNICK_LOG_H
