// A name as the program holds it (bytes of the ANSI code page, which the
// manifest makes UTF-8) and as Windows' own calls take it (UTF-16).
#pragma once

#include <string>

std::wstring WideName(const std::string& name);
std::string NarrowName(const std::wstring& name);
