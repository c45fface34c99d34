namespace testing_support { void empty_translation_unit_anchor() {} }
