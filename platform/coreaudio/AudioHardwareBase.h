/*
 * Supplies the shared vocabulary of the hardware calls and the plug-in interface: a property is
 * named by an object ID plus a selector, scope and element, and a call answers with a status code.
 * Most constants are four-character codes, which stay readable in a log or debugger. Codes are
 * distinct only within their context, so the kind of object has to be known before a selector can
 * be interpreted.
 */
#pragma once

#include "platform/coreaudio/CoreAudioTypes.h"

// Audio objects: identifiers, property addresses, the selectors, classes and status codes
// that the audio-server plug-in and the hardware calls use.
extern "C"
{
// These are all plain 32-bit integers, so the compiler does not notice a selector passed as a
// scope or a stream ID passed as a device ID.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;

// Names one property of an object. The fields are in the order selector, scope, element, which
// brace initialisers rely on.
struct AudioObjectPropertyAddress
{
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

// Used for properties that translate one value into another: the caller supplies both buffers and
// their sizes in bytes. In Core Audio's device-for-UID query the input is a string reference and
// the output an object ID.
struct AudioValueTranslation
{
    void* mInputData;
    UInt32 mInputDataSize;
    void* mOutputData;
    UInt32 mOutputDataSize;
};

enum : AudioObjectID
{
    kAudioObjectUnknown = 0,
    // The system object and the plug-in object share the number 1. Which one is meant depends on
    // the interface the ID is used with: the hardware calls or the plug-in driver.
    kAudioObjectSystemObject = 1,
    kAudioObjectPlugInObject = 1
};

// By Core Audio convention the first character is the most significant byte, so "glob" is
// 0x676C6F62.
enum : AudioObjectPropertyScope
{
    kAudioObjectPropertyScopeGlobal = FourCC ("glob"),
    kAudioObjectPropertyScopeInput = FourCC ("inpt"),
    kAudioObjectPropertyScopeOutput = FourCC ("outp"),
    kAudioObjectPropertyScopePlayThrough = FourCC ("ptru"),
    kAudioObjectPropertyScopeWildcard = FourCC ("****")
};

enum : AudioObjectPropertyElement
{
    kAudioObjectPropertyElementMain = 0,
    // All bits set, so it cannot be mistaken for a real channel number; element 0 stands for the
    // object as a whole.
    kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu
};

// Some names share a value because they belong to different kinds of object. Two such names cannot
// both be case labels in one switch, so dispatch on the object's kind first.
enum : AudioObjectPropertySelector
{
    // For listeners this matches every selector; ListenerRegistry::notify tests for it explicitly.
    kAudioObjectPropertySelectorWildcard = FourCC ("****"),

    // Every object.
    kAudioObjectPropertyBaseClass = FourCC ("bcls"),
    kAudioObjectPropertyClass = FourCC ("clas"),
    kAudioObjectPropertyOwner = FourCC ("stdv"),
    kAudioObjectPropertyName = FourCC ("lnam"),
    kAudioObjectPropertyManufacturer = FourCC ("lmak"),
    kAudioObjectPropertyOwnedObjects = FourCC ("ownd"),
    kAudioObjectPropertySerialNumber = FourCC ("snum"),
    kAudioObjectPropertyFirmwareVersion = FourCC ("fwvr"),
    kAudioObjectPropertyModelName = FourCC ("lmod"),

    // The system object of the hardware calls.
    kAudioHardwarePropertyDevices = FourCC ("dev#"),
    kAudioHardwarePropertyDeviceForUID = FourCC ("duid"),
    kAudioHardwarePropertyDefaultOutputDevice = FourCC ("dOut"),

    // A plug-in.
    kAudioPlugInPropertyBundleID = FourCC ("piid"),
    // Same code as kAudioHardwarePropertyDevices: one is asked of the plug-in, the other of the
    // system object.
    kAudioPlugInPropertyDeviceList = FourCC ("dev#"),
    kAudioPlugInPropertyTranslateUIDToDevice = FourCC ("uidd"),
    kAudioPlugInPropertyResourceBundle = FourCC ("rsrc"),

    // A device.
    kAudioDevicePropertyConfigurationApplication = FourCC ("capp"),
    // The trailing space is part of the code, which needs four characters; "pft " below is alike.
    kAudioDevicePropertyDeviceUID = FourCC ("uid "),
    kAudioDevicePropertyModelUID = FourCC ("muid"),
    kAudioDevicePropertyTransportType = FourCC ("tran"),
    kAudioDevicePropertyRelatedDevices = FourCC ("akin"),
    kAudioDevicePropertyClockDomain = FourCC ("clkd"),
    kAudioDevicePropertyDeviceIsAlive = FourCC ("livn"),
    kAudioDevicePropertyDeviceIsRunning = FourCC ("goin"),
    kAudioDevicePropertyDeviceCanBeDefaultDevice = FourCC ("dflt"),
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = FourCC ("sflt"),
    kAudioDevicePropertyLatency = FourCC ("ltnc"),
    kAudioDevicePropertyStreams = FourCC ("stm#"),
    kAudioObjectPropertyControlList = FourCC ("ctrl"),
    kAudioDevicePropertySafetyOffset = FourCC ("saft"),
    kAudioDevicePropertyNominalSampleRate = FourCC ("nsrt"),
    kAudioDevicePropertyAvailableNominalSampleRates = FourCC ("nsr#"),
    kAudioDevicePropertyIcon = FourCC ("icon"),
    kAudioDevicePropertyIsHidden = FourCC ("hidn"),
    // The number of frames between successive zero time stamps, the points at which
    // GetZeroTimeStamp ties sample time to host time.
    kAudioDevicePropertyZeroTimeStampPeriod = FourCC ("ring"),
    kAudioDevicePropertyClockIsStable = FourCC ("cstb"),
    kAudioDevicePropertyClockAlgorithm = FourCC ("clok"),
    // The value is an AudioBufferList, whose length varies with the number of streams, so query
    // the size before allocating.
    kAudioDevicePropertyStreamConfiguration = FourCC ("slay"),
    kAudioDevicePropertyBufferFrameSize = FourCC ("fsiz"),

    // A stream.
    kAudioStreamPropertyIsActive = FourCC ("sact"),
    kAudioStreamPropertyDirection = FourCC ("sdir"),
    kAudioStreamPropertyTerminalType = FourCC ("term"),
    kAudioStreamPropertyStartingChannel = FourCC ("schn"),
    // Same code as kAudioDevicePropertyLatency; the object asked decides whether the device's or
    // the stream's latency is meant.
    kAudioStreamPropertyLatency = FourCC ("ltnc"),
    // The virtual format is what clients see, the physical format what the hardware side uses;
    // each has its own list of available formats.
    kAudioStreamPropertyVirtualFormat = FourCC ("sfmt"),
    kAudioStreamPropertyAvailableVirtualFormats = FourCC ("sfma"),
    kAudioStreamPropertyPhysicalFormat = FourCC ("pft "),
    kAudioStreamPropertyAvailablePhysicalFormats = FourCC ("pfta"),

    // A control.
    kAudioControlPropertyScope = FourCC ("cscp"),
    kAudioControlPropertyElement = FourCC ("celm"),
    kAudioBooleanControlPropertyValue = FourCC ("bcvl")
};

// An object reports its own class and its base class. A mute control, for instance, has class
// "mute" and base class "togl", so code that knows only boolean controls can still handle it.
enum : AudioClassID
{
    kAudioObjectClassID = FourCC ("aobj"),
    kAudioPlugInClassID = FourCC ("aplg"),
    kAudioDeviceClassID = FourCC ("adev"),
    kAudioAggregateDeviceClassID = FourCC ("aagg"),
    kAudioStreamClassID = FourCC ("astr"),
    kAudioControlClassID = FourCC ("actl"),
    kAudioBooleanControlClassID = FourCC ("togl"),
    kAudioMuteControlClassID = FourCC ("mute")
};

// Transport types, terminal types and clock algorithms share this enum only for convenience; each
// is valid just for its own property.
enum : UInt32
{
    kAudioDeviceTransportTypeVirtual = FourCC ("virt"),
    kAudioDeviceTransportTypeBuiltIn = FourCC ("bltn"),
    kAudioStreamTerminalTypeLine = FourCC ("line"),
    kAudioDeviceClockAlgorithmRaw = FourCC ("raww"),
    kAudioDeviceClockAlgorithmSimpleIIR = FourCC ("iirf"),
    kAudioDeviceClockAlgorithm12PtMovingWindowAverage = FourCC ("mavg")
};

// Status codes.
enum : OSStatus
{
    // Zero is the only success value. The error codes start with an ASCII character and so are
    // positive as signed numbers: "!obj" is 0x216F626A. Test for inequality with zero, not for a
    // negative result.
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = static_cast<OSStatus> (FourCC ("stop")),
    kAudioHardwareUnspecifiedError = static_cast<OSStatus> (FourCC ("what")),
    kAudioHardwareUnknownPropertyError = static_cast<OSStatus> (FourCC ("who?")),
    kAudioHardwareBadPropertySizeError = static_cast<OSStatus> (FourCC ("!siz")),
    kAudioHardwareIllegalOperationError = static_cast<OSStatus> (FourCC ("nope")),
    kAudioHardwareBadObjectError = static_cast<OSStatus> (FourCC ("!obj")),
    kAudioHardwareBadDeviceError = static_cast<OSStatus> (FourCC ("!dev")),
    kAudioHardwareBadStreamError = static_cast<OSStatus> (FourCC ("!str")),
    kAudioHardwareUnsupportedOperationError = static_cast<OSStatus> (FourCC ("unop")),
    kAudioDeviceUnsupportedFormatError = static_cast<OSStatus> (FourCC ("!dat")),
    kAudioDevicePermissionsError = static_cast<OSStatus> (FourCC ("!hog"))
};
}
