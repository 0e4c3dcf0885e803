#pragma once

namespace zeq::desktop {

// The SDK version: sent with every attach request and returned by the
// engine's get_sdk_version(). scripts/sdk-version.sh reads it from here for
// the addon's plugin.cfg and the release name.
inline constexpr const char* kSdkVersion = "0.1.4";

}  // namespace zeq::desktop
