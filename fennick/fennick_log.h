// fennick's log tag and its line logger on the main buffer.
#ifndef TERNIX_FENNICK_LOG_H
#define TERNIX_FENNICK_LOG_H

#include "platform/android_log.h"

#define FENNICK_TAG "TERNIX fennick"

// printf-style line on the main log buffer: no allocation, signal-safe.
#define FENNICK_LOGI(...) __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, FENNICK_TAG, __VA_ARGS__)
#define FENNICK_LOGE(...) __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, FENNICK_TAG, __VA_ARGS__)

#endif  // TERNIX_FENNICK_LOG_H
