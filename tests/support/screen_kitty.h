// Reading back what the kitty graphics backend sends.
#pragma once
#include <string>

#include "support/screen_session.h"

// The image of a kitty graphics stream (f=24, o=z): the payloads of its
// escape sequences joined, base64-decoded and inflated, at the size its first
// sequence gives. False when it is not one whole image.
bool DecodeKitty(const std::string& stream, RgbImage* out);
