target_sources(rer_platform_text PRIVATE utf16.cpp)
