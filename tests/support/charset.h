// Expected console text in CP932, made from the UTF-8 of a test.
#pragma once
#include <string>

std::string ToCp932(const std::string& utf8);
