#include "PtyKit.h"
#include "Serial.h"

#include <gtest/gtest.h>

TEST(SerialPlaceholder, NewPortIsClosed) {
    Serial s;
    EXPECT_FALSE(s.IsOpened());
}
