/*
 * Makes the window's two fonts and measures the character by which the control table is scaled.
 * CreateWindowFont asks for the toolkit face, checks through HasFace what GDI really selected, and
 * otherwise falls back to a system font. BaseUnits measures whichever font it is given, so the
 * scale can follow the fallback too.
 */
#include "WindowFont.h"

#include "FormLayout.h"

namespace korrin::window::win32 {

namespace {

const char kToolkitFace[] = "Microsoft Sans Serif";
constexpr int kToolkitPointsTimes100 = 825;

// The face GDI really gives for a font (a missing one is substituted).
bool HasFace(HFONT font, const char* face) {
    HDC dc = GetDC(nullptr);
    const HGDIOBJ old = SelectObject(dc, font);
    char given[LF_FACESIZE] = {};
    GetTextFaceA(dc, LF_FACESIZE, given);
    // The font must leave the DC first, since DeleteObject fails on a font that is still selected.
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return lstrcmpiA(given, face) == 0;
}

// A character height in pixels for a size in hundredths of a point.
int HeightAtSystemDpi(int pointsTimes100) {
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    // A negative height means character height without internal leading. 7200 is 72 points per
    // inch times 100, so 825 at 96 DPI gives -11.
    return -MulDiv(pointsTimes100, dpi, 7200);
}

}  // namespace

HFONT CreateWindowFont() {
    HFONT font = CreateFontA(HeightAtSystemDpi(kToolkitPointsTimes100), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_SWISS, kToolkitFace);
    // CreateFontA succeeds even for a face that is not installed, so a non-null handle alone is
    // not enough.
    if (font != nullptr && HasFace(font, kToolkitFace)) return font;
    if (font != nullptr) DeleteObject(font);
    NONCLIENTMETRICSA metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        return CreateFontIndirectA(&metrics.lfMessageFont);
    }
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

HFONT CreateStatusFont() {
    return CreateFontA(HeightAtSystemDpi(static_cast<int>(kStatusFontPoints * 100)), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                       FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       FIXED_PITCH | FF_MODERN, kStatusFont);
}

SIZE BaseUnits(HFONT font) {
    SIZE units{kBaseCharWidth, kBaseCharHeight};
    HDC dc = GetDC(nullptr);
    const HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICA text{};
    SIZE alphabet{};
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // If either call fails, the base size set above stays. 52 letters divided by 26 is twice the
    // average width, so adding 1 and halving rounds it: 286 pixels give 11, then 6.
    if (GetTextMetricsA(dc, &text) && GetTextExtentPoint32A(dc, kAlphabet, 52, &alphabet)) {
        // Rounded as Windows rounds a dialog's base units.
        units = {(alphabet.cx / 26 + 1) / 2, text.tmHeight};
    }
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return units;
}

}  // namespace korrin::window::win32
