/*
 * Lays out the plain data that passes between the hardware calls and the I/O procedures: a
 * stream's format, lists of sample buffers and the time stamps that go with them. The structs own
 * nothing and have no behaviour; a buffer list only points at its samples. Because a list varies
 * in length, its memory is sized with AudioBufferListSize before the entries are filled in.
 */
#pragma once

#include "platform/coreaudio/CoreFoundation.h"

// Audio data types: stream formats, buffers, value ranges and time stamps.
extern "C"
{
/** A four-character code with the first character in the most significant byte. */
constexpr UInt32 FourCC (const char (&code)[5]) noexcept
{
    // The cast to UInt8 comes first because a negative char would otherwise spread its sign over
    // the higher bytes. "lpcm" gives 0x6C70636D.
    return (UInt32 (UInt8 (code[0])) << 24) | (UInt32 (UInt8 (code[1])) << 16)
         | (UInt32 (UInt8 (code[2])) << 8) | UInt32 (UInt8 (code[3]));
}

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

struct AudioStreamBasicDescription
{
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

struct AudioValueRange
{
    Float64 mMinimum;
    Float64 mMaximum;
};

struct AudioStreamRangedDescription
{
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};

struct AudioBuffer
{
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

struct AudioBufferList
{
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];   // mNumberBuffers entries follow in memory
};

/** Bytes of a buffer list with the given number of buffers. */
constexpr UInt32 AudioBufferListSize (UInt32 buffers) noexcept
{
    // One entry is already inside the struct, so only the rest are added; the test keeps 0 - 1
    // from wrapping. With 64-bit pointers 0 and 1 buffers take 24 bytes, 2 take 40.
    return UInt32 (sizeof (AudioBufferList) + (buffers > 1 ? buffers - 1 : 0) * sizeof (AudioBuffer));
}


enum : UInt32
{
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2
};

struct AudioTimeStamp
{
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    UInt32 mFlags;
    UInt32 mReserved;
};

enum : AudioFormatID
{
    kAudioFormatLinearPCM = FourCC ("lpcm")
};

enum : AudioFormatFlags
{
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
    kAudioFormatFlagsNativeEndian = 0,
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked
};
}
