-- Development data: the five languages, the translation provider's codes for them, a few
-- countries and hobbies with a name in every language.

INSERT INTO language (code, name) VALUES
  ('en', 'English'),
  ('es', 'Español'),
  ('pt', 'Português'),
  ('ru', 'Русский'),
  ('uk', 'Українська')
ON CONFLICT (code) DO NOTHING;

INSERT INTO translation_provider_language_code (provider_id, language_code, provider_language_code) VALUES
  ('nlpcloud_nllb200', 'en', 'eng_Latn'),
  ('nlpcloud_nllb200', 'es', 'spa_Latn'),
  ('nlpcloud_nllb200', 'pt', 'por_Latn'),
  ('nlpcloud_nllb200', 'ru', 'rus_Cyrl'),
  ('nlpcloud_nllb200', 'uk', 'ukr_Cyrl')
ON CONFLICT (provider_id, language_code) DO NOTHING;

INSERT INTO country (code) VALUES ('es'), ('pt'), ('ua'), ('us'), ('gb'), ('de')
ON CONFLICT (code) DO NOTHING;

INSERT INTO hobby (id) VALUES
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001'),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0002'),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0003'),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004'),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0005')
ON CONFLICT (id) DO NOTHING;

INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001', 'en', 'Chess', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001', 'es', 'Ajedrez', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001', 'pt', 'Xadrez', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001', 'ru', 'Шахматы', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001', 'uk', 'Шахи', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0002', 'en', 'Hiking', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0002', 'es', 'Senderismo', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0002', 'pt', 'Caminhada', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0002', 'ru', 'Пеший туризм', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0002', 'uk', 'Піший туризм', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0003', 'en', 'Guitar', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0003', 'es', 'Guitarra', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0003', 'pt', 'Violão', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0003', 'ru', 'Гитара', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0003', 'uk', 'Гітара', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004', 'en', 'Tennis', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004', 'es', 'Tenis', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004', 'pt', 'Tênis', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004', 'ru', 'Теннис', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004', 'uk', 'Теніс', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0005', 'en', 'Photography', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0005', 'es', 'Fotografía', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0005', 'pt', 'Fotografia', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0005', 'ru', 'Фотография', 0),
  ('0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0005', 'uk', 'Фотографія', 0)
ON CONFLICT (name, language_code) DO NOTHING;
