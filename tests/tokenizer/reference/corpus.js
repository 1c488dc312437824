// Sentences and fragments the generated vocabularies and test texts are built from.
'use strict';

const sentences = {
  zh: ['今天天气很好，我们去公园散步吧。', '机器翻译的质量越来越高了', '请把窗户关上', '这个问题我们明天再讨论。',
       '人工智能正在改变世界', '我喜欢喝茶，不喜欢喝咖啡。', '北京是中国的首都', '你好吗？我很好，谢谢！'],
  ja: ['今日はとても暑いですね。', '東京駅で友達に会いました', '日本語を勉強しています。', 'カタカナとひらがなを混ぜて書く',
       'ありがとうございました！', '新しいパソコンを買いたいです'],
  ko: ['안녕하세요, 만나서 반갑습니다.', '오늘 날씨가 정말 좋네요', '한국어를 배우고 있어요.', '서울에서 부산까지 기차로 갔다',
       '감사합니다 여러분'],
  en: ['The quick brown fox jumps over the lazy dog.', 'Machine translation works offline.',
       'Hello, world! How are you today?', "It's 5 o'clock; let's go home.", "Don't panic, it's only a test.",
       'Please close the window before you leave', 'We met at the station at 10:30 yesterday'],
  fr: ["Le café est très chaud aujourd'hui.", "Où est la bibliothèque, s'il vous plaît ?", 'Ça va très bien, merci beaucoup !',
       "L'été dernier, nous sommes allés à la mer.", 'Je voudrais un croissant et un thé', 'Élève, garçon, naïf, cœur'],
  ar: ['مرحبا بكم في بيتنا', 'كيف حالك اليوم؟', 'الترجمة الآلية مفيدة جدا.', 'أنا أحب القراءة', 'شكرا جزيلا'],
  ru: ['Привет, как дела?', 'Сегодня очень холодно на улице.', 'Машинный перевод работает без интернета.',
       'Я люблю читать книги', 'Москва — столица России'],
};

// Text that the vocabularies never cover, or cover only in part.
const rare = ['😀', '👍🏽', '👨‍👩‍👧', '🇫🇷', '❤️', '𠀋', '𪚥', '∮', '⚡', '♫', 'ß', 'Ω', 'Æ', 'ǅ', 'ﬁ', '①', 'Ⅻ', '²',
              '½', '™', '€', '¥', '\u200b', '\u200d', '\ufeff', '\u00ad', 'İ', 'ΣΑΣ', 'ŉ', 'ǰ', '\u0345', 'Ǆ'];
const combining = ['e\u0301', 'a\u0300', 'o\u0308', 'n\u0303', 'c\u0327', 'A\u030a', '\u1100\u1161\u11a8',
                   '\u1112\u1161\u11ab', 'ệ', 'ạ\u0302', 'x\u0301\u0302\u0323', '\u0301', 'ｱ\u3099', 'か\u3099'];
const wide = ['ＡＢＣ', '１２３', 'ｶﾀｶﾅ', 'Ｈｅｌｌｏ', '㍻', '㌔', '…', '﹐'];
const spaces = [' ', '  ', '   ', '\t', '\n', '\r\n', ' \t ', '\u3000', '\u00a0', '\u2003', '\u2028', '', ''];
const punctuation = ['.', ',', '!', '?', '，', '。', '、', '？', '！', '«', '»', '"', "'", '—', '-', '--', '...', '(', ')',
                     '[', ']', '/', '\\', '#', '$', '%', '&', '*', '+', '=', '<', '>', '@', '^', '_', '`', '{', '}',
                     '|', '~', '؟', '،', '「', '」', '『', '』'];
const numbers = ['0', '7', '42', '2024', '3.14', '1,000', '١٢٣', '٣', '৩', '五'];

module.exports = {sentences, rare, combining, wide, spaces, punctuation, numbers};
