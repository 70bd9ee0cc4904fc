// The agent's dialog helpers: message boxes by string id and the small
// control helpers its dialogs and property pages share.
#pragma once

#include <agent/runtime/services.h>
#include <ce/user.h>

#include <cstdint>

// Loads caption and text from the module's string table (narrow, 1041 bytes
// each) and shows them with no owner, the given style, foreground and topmost.
int MessageBoxIds(ce::HINSTANCE instance, ce::HWND owner, ce::UINT captionId, ce::UINT textId,
                  ce::UINT style);

// Checks the button when value is 1, else unchecks it.
void SetCheck(ce::HWND dialog, uint32_t value, int controlId);
// 1 when the button is checked, else 0.
int IsChecked(ce::HWND dialog, int controlId);
// Value 1: check the box; the dependent control is enabled only when allowed.
// Any other value: uncheck the box and disable the dependent control.
void SetCheckAndEnable(ce::HWND dialog, uint32_t value, int checkBoxId, int dependentId,
                       int allowed);
// Enables the dependent control when the box is checked and allowed, disables
// it otherwise; returns whether the box is checked.
int EnableIfChecked(ce::HWND dialog, int checkBoxId, int dependentId, int allowed);
// Enables or disables the control, then sets its text (null: empty).
void SetItemTextEnabled(ce::HWND dialog, const char* text, int controlId, int enable);
// Releases the block in *slot (pool 1), allocates length + 1 bytes there and
// reads the control's text narrow. Returns the allocation's error, else the
// read's character count.
int GetItemTextAlloc(ce::HWND dialog, char** slot, int controlId);
// Removes every character outside '0'..'9' in place; 1 when one was removed.
int StripNonDigits(char16_t* text);
// Keeps only digits in the control, with a beep when something went.
void KeepDigitsOnly(ce::HWND dialog, int controlId);
// Appends a narrow text (at most 1040 characters) to a combo box.
void AddComboText(ce::HWND dialog, int controlId, const char* text);
// Appends a string of the module's table (at most 1040 bytes) to a combo box.
void AddComboStringId(ce::HINSTANCE instance, ce::HWND dialog, int controlId, ce::UINT stringId);
void SetComboSel(ce::HWND dialog, int controlId, int index);
int GetComboSel(ce::HWND dialog, int controlId);
