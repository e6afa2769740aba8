// Whether a text holds Japanese. The native side and app.py test the same
// characters; tests/cases/japanese-text.json holds all three to the same cases.

// Hiragana and katakana (U+3040-U+30FF) and the CJK unified ideographs
// (U+4E00-U+9FFF); punctuation such as 「」。, full-width and half-width forms
// and the ideograph extensions are not Japanese for this test.
const JAPANESE = /[\u3040-\u30FF\u4E00-\u9FFF]/;
// The scenario wizard's theme also reads CJK extension A (U+3400-U+4DBF) as Japanese.
const JAPANESE_OR_EXTENSION_A = /[\u3040-\u30FF\u3400-\u4DBF\u4E00-\u9FFF]/;

export const hasJapanese = (text) => typeof text === 'string' && JAPANESE.test(text);
export const hasJapaneseOrExtensionA = (text) => typeof text === 'string' && JAPANESE_OR_EXTENSION_A.test(text);
