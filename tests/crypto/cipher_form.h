// The cipher forms a test binary runs: KV_CIPHER_FORM=portable (read once, before the tests)
// keeps the portable forms only; unset or "cpu", the forms the processor allows are chosen.
#pragma once

namespace cipher_form {

// True when the run asked for the portable forms.
bool portable_asked();
// Expects the forms running to be those asked (and available on this processor).
void expect_form_asked();

}  // namespace cipher_form
