// The names of the places servers stand in, of the local load balancer,
// of adapter types and of server kinds, in every language the clients
// offer. Each row holds one key's texts in the order of kLanguages.
#include <array>
#include <mutex>

#include "sdk/localization.h"

namespace kelvaronsdk {
namespace {

// The position in this list is the column number in each row below: index 1 is "de", 2 is "en", 12
// is "ru" and 16 is "zh". Inserting or moving a code shifts the meaning of the columns after it,
// so all rows must change with it. The codes are compared exactly when a text is looked up:
// setting "no" does not select "nb" but falls back to English. "en" itself has to stay, since the
// lookup names it as its second choice.
constexpr std::array<const char*, 17> kLanguages = {"ar", "de", "en", "es", "fr", "it", "ja", "ko", "nb", "pl", "pt", "ro", "ru", "sv", "tr", "uk", "zh"};

// One line of the source table, which is laid out by key so that all translations of a place stand
// side by side. The lookup needs the opposite order, language first and then key, and
// BuildCatalogue turns it round. Both members point to string literals, which live as long as the
// process, so a row owns nothing and needs no cleanup.
struct Row {
  // The key as it stands between "{{" and "}}", without the braces. It is matched byte for byte,
  // including letter case and the space in "ADAPTERTYPES.NetworkShare Client". The part after the
  // last dot of a LOCATION key is the country or city code that callers pass: code "nyc" reaches
  // "LOCATION.CITY.nyc". Renaming a key therefore breaks callers that still use the old code, and
  // they would be shown that code as text. Keys should be unique, because a later row with the
  // same key overwrites the earlier one.
  const char* key;
  // texts[i] is in the language kLanguages[i]. In the row for "LOCATION.COUNTRY.de", texts[1] is
  // "Deutschland", texts[2] is "Germany" and texts[12] is "Германия". The size must equal that of
  // kLanguages. Too many texts in a row do not compile, but too few do: the rest become null
  // pointers, and building a std::string from a null pointer is undefined behaviour. A new
  // language thus needs both sizes raised and a text added to each row.
  std::array<const char*, 17> texts;
};

// clang-format off
const Row kRows[] = {
    {"LOCATION.COUNTRY.ae", {"الإمارات", "VAE", "UAE", "EAU", "EAU", "EAU", "アラブ首長国連邦", "아랍에미리트", "De forente arabiske emirater", "ZEA", "EAU", "EAU", "ОАЭ", "Förenade Arabemiraten", "BAE", "ОАЕ", "阿联酋"}},
    {"LOCATION.COUNTRY.ar", {"الأرجنتين", "Argentinien", "Argentina", "Argentina", "Argentine", "Argentina", "アルゼンチン", "아르헨티나", "Argentina", "Argentyna", "Argentina", "Argentina", "Аргентина", "Argentina", "Arjantin", "Аргентина", "阿根廷"}},
    {"LOCATION.COUNTRY.at", {"النمسا", "Österreich", "Austria", "Austria", "Autriche", "Austria", "オーストリア", "오스트리아", "Østerrike", "Austria", "Áustria", "Austria", "Австрия", "Österrike", "Avusturya", "Австрія", "奥地利"}},
    {"LOCATION.COUNTRY.au", {"أستراليا", "Australien", "Australia", "Australia", "Australie", "Australia", "オーストラリア", "호주", "Australia", "Australia", "Austrália", "Australia", "Австралия", "Australien", "Avustralya", "Австралія", "澳大利亚"}},
    {"LOCATION.COUNTRY.az", {"أذربيجان", "Aserbaidschan", "Azerbaijan", "Azerbaiyán", "Azerbaïdjan", "Azerbaigian", "アゼルバイジャン", "아제르바이잔", "Aserbajdsjan", "Azerbejdżan", "Azerbaijão", "Azerbaidjan", "Азербайджан", "Azerbajdzjan", "Azerbaycan", "Азербайджан", "阿塞拜疆"}},
    {"LOCATION.COUNTRY.be", {"بلجيكا", "Belgien", "Belgium", "Bélgica", "Belgique", "Belgio", "ベルギー", "벨기에", "Belgia", "Belgia", "Bélgica", "Belgia", "Бельгия", "Belgien", "Belçika", "Бельгія", "比利时"}},
    {"LOCATION.COUNTRY.bg", {"بلغاريا", "Bulgarien", "Bulgaria", "Bulgaria", "Bulgarie", "Bulgaria", "ブルガリア", "불가리아", "Bulgaria", "Bułgaria", "Bulgária", "Bulgaria", "Болгария", "Bulgarien", "Bulgaristan", "Болгарія", "保加利亚"}},
    {"LOCATION.COUNTRY.br", {"البرازيل", "Brasilien", "Brazil", "Brasil", "Brésil", "Brasile", "ブラジル", "브라질", "Brasil", "Brazylia", "Brasil", "Brazilia", "Бразилия", "Brasilien", "Brezilya", "Бразилія", "巴西"}},
    {"LOCATION.COUNTRY.ca", {"كندا", "Kanada", "Canada", "Canadá", "Canada", "Canada", "カナダ", "캐나다", "Canada", "Kanada", "Canadá", "Canada", "Канада", "Kanada", "Kanada", "Канада", "加拿大"}},
    {"LOCATION.COUNTRY.ch", {"سويسرا", "Schweiz", "Switzerland", "Suiza", "Suisse", "Svizzera", "スイス", "스위스", "Sveits", "Szwajcaria", "Suíça", "Elveția", "Швейцария", "Schweiz", "İsviçre", "Швейцарія", "瑞士"}},
    {"LOCATION.COUNTRY.cn", {"جمهورية الصين الشعبية", "Volksrepublik China", "People's Republic of China", "República Popular China", "République populaire de Chine", "Repubblica Popolare Cinese", "中華人民共和国", "중화인민공화국", "Folkerepublikken Kina", "Chińska Republika Ludowa", "República Popular da China", "Republica Populară Chineză", "Китайская Народная Республика", "Folkrepubliken Kina", "Çin Halk Cumhuriyeti", "Китайська Народна Республіка", "中华人民共和国"}},
    {"LOCATION.COUNTRY.co", {"كولومبيا", "Kolumbien", "Colombia", "Colombia", "Colombie", "Colombia", "コロンビア", "콜롬비아", "Colombia", "Kolumbia", "Colômbia", "Columbia", "Колумбия", "Colombia", "Kolombiya", "Колумбія", "哥伦比亚"}},
    {"LOCATION.COUNTRY.cr", {"كوستاريكا", "Costa Rica", "Costa Rica", "Costa Rica", "Costa Rica", "Costa Rica", "コスタリカ", "코스타리카", "Costa Rica", "Kostaryka", "Costa Rica", "Costa Rica", "Коста-Рика", "Costa Rica", "Kosta Rika", "Коста-Рика", "哥斯达黎加"}},
    {"LOCATION.COUNTRY.cy", {"قبرص", "Zypern", "Cyprus", "Chipre", "Chypre", "Cipro", "キプロス", "키프로스", "Kypros", "Cypr", "Chipre", "Cipru", "Кипр", "Cypern", "Kıbrıs", "Кіпр", "塞浦路斯"}},
    {"LOCATION.COUNTRY.cz", {"جمهورية التشيك", "Tschechien", "Czech Republic", "República Checa", "République tchèque", "Repubblica Ceca", "チェコ共和国", "체코", "Tsjekkia", "Czechy", "República Tcheca", "Republica Cehă", "Чехия", "Tjeckien", "Çek Cumhuriyeti", "Чехія", "捷克共和国"}},
    {"LOCATION.COUNTRY.de", {"ألمانيا", "Deutschland", "Germany", "Alemania", "Allemagne", "Germania", "ドイツ", "독일", "Tyskland", "Niemcy", "Alemanha", "Germania", "Германия", "Tyskland", "Almanya", "Німеччина", "德国"}},
    {"LOCATION.COUNTRY.dk", {"الدنمارك", "Dänemark", "Denmark", "Dinamarca", "Danemark", "Danimarca", "デンマーク", "덴마크", "Danmark", "Dania", "Dinamarca", "Danemarca", "Да́ния", "Danmark", "Danimarka", "Данія", "丹麦"}},
    {"LOCATION.COUNTRY.ee", {"إستونيا", "Estland", "Estonia", "Estonia", "Estonie", "Estonia", "エストニア", "에스토니아", "Estland", "Estonia", "Estônia", "Estonia", "Эсто́ния", "Estland", "Estonya", "Естонія", "爱沙尼亚"}},
    {"LOCATION.COUNTRY.eg", {"مصر", "Ägypten", "Egypt", "Egipto", "Égypte", "Egitto", "エジプト", "이집트", "Egypt", "Egipt", "Egito", "Egipt", "Египет", "Egypten", "Mısır", "Єгипет", "埃及"}},
    {"LOCATION.COUNTRY.es", {"إسبانيا", "Spanien", "Spain", "España", "Espagne", "Spagna", "スペイン", "스페인", "Spania", "Hiszpania", "Espanha", "Spania", "Испания", "Spanien", "İspanya", "Іспанія", "西班牙"}},
    {"LOCATION.COUNTRY.fi", {"فنلندا", "Finnland", "Finland", "Finlandia", "Finlande", "Finlandia", "フィンランド", "핀란드", "Finland", "Finlandia", "Finlândia", "Finlanda", "Финляндия", "Finland", "Finlandiya", "Фінляндія", "芬兰"}},
    {"LOCATION.COUNTRY.fr", {"فرنسا", "Frankreich", "France", "Francia", "France", "Francia", "フランス", "프랑스", "Frankrike", "Francja", "França", "Franța", "Франция", "Frankrike", "Fransa", "Франція", "法国"}},
    {"LOCATION.COUNTRY.gb", {"بريطانيا العظمى", "Großbritannien", "Great Britain", "Gran Bretaña", "Grande-Bretagne", "Gran Bretagna", "イギリス", "영국", "Storbritannia", "Wielka Brytania", "Grã-Bretanha", "Marea Britanie", "Великобритания", "Storbritannien", "Büyük Britanya", "Велика Британія", "英国"}},
    {"LOCATION.COUNTRY.gr", {"اليونان", "Griechenland", "Greece", "Grecia", "Grèce", "Grecia", "ギリシャ", "그리스", "Hellas", "Grecja", "Grécia", "Grecia", "Греция", "Grekland", "Yunanistan", "Греція", "希腊"}},
    {"LOCATION.COUNTRY.hk", {"هونغ كونغ", "Hongkong", "Hong Kong", "Hong Kong", "Hong Kong", "Hong Kong", "香港", "홍콩", "Hongkong", "Hongkong", "Hong Kong", "Hong Kong", "Гонконг", "Hongkong", "Hong Kong", "Гонконг", "香港"}},
    {"LOCATION.COUNTRY.hu", {"المجر", "Ungarn", "Hungary", "Hungría", "Hongrie", "Ungheria", "ハンガリー", "헝가리", "Ungarn", "Węgry", "Hungria", "Ungaria", "Венгрия", "Ungern", "Macaristan", "Угорщина", "匈牙利"}},
    {"LOCATION.COUNTRY.id", {"إندونيسيا", "Indonesien", "Indonesia", "Indonesia", "Indonésie", "Indonesia", "インドネシア", "인도네시아", "Indonesia", "Indonezja", "Indonésia", "Indonezia", "Индонезия", "Indonesien", "Endonezya", "Індонезія", "印度尼西亚"}},
    {"LOCATION.COUNTRY.ie", {"أيرلندا", "Irland", "Ireland", "Irlanda", "Irlande", "Irlanda", "アイルランド", "아일랜드", "Irland", "Irlandia", "Irlanda", "Irlanda", "Ирландия", "Irland", "İrlanda", "Ірландія", "爱尔兰"}},
    {"LOCATION.COUNTRY.il", {"إسرائيل", "Israel", "Israel", "Israel", "Israël", "Israele", "イスラエル", "이스라엘", "Israel", "Izrael", "Israel", "Israel", "Израиль", "Israel", "İsrail", "Ізраїль", "以色列"}},
    {"LOCATION.COUNTRY.im", {"جزيرة مان", "Isle of Man", "Isle of Man", "Isla de Man", "Île de Man", "Isola di Man", "マン島", "맨섬", "Man", "Wyspa Man", "Ilha de Man", "Insula Man", "Остров Мэн", "Isle of Man", "Man Adası", "Острів Мен", "马恩岛"}},
    {"LOCATION.COUNTRY.in", {"الهند", "Indien", "India", "India", "Inde", "India", "インド", "인도", "India", "Indie", "Índia", "India", "Индия", "Indien", "Hindistan", "Індія", "印度"}},
    {"LOCATION.COUNTRY.is", {"آيسلندا", "Island", "Iceland", "Islandia", "Islande", "Islanda", "アイスランド", "아이슬란드", "Island", "Islandia", "Islândia", "Islanda", "Исла́ндия", "Island", "İzlanda", "Ісландія", "冰岛"}},
    {"LOCATION.COUNTRY.it", {"إيطاليا", "Italien", "Italy", "Italia", "Italie", "Italia", "イタリア", "이탈리아", "Italia", "Włochy", "Itália", "Italia", "Италия", "Italien", "İtalya", "Італія", "意大利"}},
    {"LOCATION.COUNTRY.jp", {"اليابان", "Japan", "Japan", "Japón", "Japon", "Giappone", "日本", "일본", "Japan", "Japonia", "Japão", "Japonia", "Япония", "Japan", "Japonya", "Японія", "日本"}},
    {"LOCATION.COUNTRY.kr", {"كوريا الجنوبية", "Südkorea", "South Korea", "Corea del Sur", "Corée du Sud", "Corea del Sud", "韓国", "대한민국", "Sør-Korea", "Korea Południowa", "Coreia do Sul", "Coreea de Sud", "Южная Корея", "Sydkorea", "Güney Kore", "Південна Корея", "韩国"}},
    {"LOCATION.COUNTRY.kz", {"كازاخستان", "Kasachstan", "Kazakhstan", "Kazajistán", "Kazakhstan", "Kazakistan", "カザフスタン", "카자흐스탄", "Kasakhstan", "Kazachstan", "Cazaquistão", "Kazahstan", "Казахстан", "Kazakstan", "Kazakistan", "Казахстан", "哈萨克斯坦"}},
    {"LOCATION.COUNTRY.lt", {"ليتوانيا", "Litauen", "Lithuania", "Lituania", "Lituanie", "Lituania", "リトアニア", "리투아니아", "Litauen", "Litwa", "Lituânia", "Lituania", "Литва", "Litauen", "Litvanya", "Литва", "立陶宛"}},
    {"LOCATION.COUNTRY.ly", {"ليبيا", "Libyen", "Libya", "Libia", "Libye", "Libia", "リビア", "리비아", "Libya", "Libia", "Líbia", "Libia", "Ливия", "Libyen", "Libya", "Лівія", "利比亚"}},
    {"LOCATION.COUNTRY.md", {"مولدوفا", "Moldau", "Moldova", "Moldavia", "Moldavie", "Moldavia", "モルドバ", "몰도바", "Moldova", "Mołdawia", "Moldávia", "Moldova", "Молдо́ва", "Moldavien", "Moldova", "Молдова", "摩尔多瓦"}},
    {"LOCATION.COUNTRY.mx", {"المكسيك", "Mexiko", "Mexico", "México", "Mexique", "Messico", "メキシコ", "멕시코", "Mexico", "Meksyk", "México", "Mexic", "Мексика", "Mexiko", "Meksika", "Мексика", "墨西哥"}},
    {"LOCATION.COUNTRY.my", {"ماليزيا", "Malaysia", "Malaysia", "Malasia", "Malaisie", "Malesia", "マレーシア", "말레이시아", "Malaysia", "Malezja", "Malásia", "Malaezia", "Малайзия", "Malaysia", "Malezya", "Малайзія", "马来西亚"}},
    {"LOCATION.COUNTRY.nl", {"هولندا", "Niederlande", "Netherlands", "Países Bajos", "Pays-Bas", "Paesi Bassi", "オランダ", "네덜란드", "Nederland", "Holandia", "Países Baixos", "Țările de Jos", "Нидерланды", "Nederländerna", "Hollanda", "Нідерланди", "荷兰"}},
    {"LOCATION.COUNTRY.no", {"النرويج", "Norwegen", "Norway", "Noruega", "Norvège", "Norvegia", "ノルウェー", "노르웨이", "Norge", "Norwegia", "Noruega", "Norvegia", "Норвегия", "Norge", "Norveç", "Норвегія", "挪威"}},
    {"LOCATION.COUNTRY.nz", {"نيوزيلندا", "Neuseeland", "New Zealand", "Nueva Zelanda", "Nouvelle-Zélande", "Nuova Zelanda", "ニュージーランド", "뉴질랜드", "New Zealand", "Nowa Zelandia", "Nova Zelândia", "Noua Zeelandă", "Новая Зеландия", "Nya Zeeland", "Yeni Zelanda", "Нова Зеландія", "新西兰"}},
    {"LOCATION.COUNTRY.ph", {"الفلبين", "Philippinen", "Philippines", "Filipinas", "Philippines", "Filippine", "フィリピン", "필리핀", "Filippinene", "Filipiny", "Filipinas", "Filipine", "Филиппины", "Filippinerna", "Filipinler", "Філіппіни", "菲律宾"}},
    {"LOCATION.COUNTRY.pk", {"باكستان", "Pakistan", "Pakistan", "Pakistán", "Pakistan", "Pakistan", "パキスタン", "파키스탄", "Pakistan", "Pakistan", "Paquistão", "Pakistan", "Пакистан", "Pakistan", "Pakistan", "Пакистан", "巴基斯坦"}},
    {"LOCATION.COUNTRY.pl", {"بولندا", "Polen", "Poland", "Polonia", "Pologne", "Polonia", "ポーランド", "폴란드", "Polen", "Polska", "Polônia", "Polonia", "Польша", "Polen", "Polonya", "Польща", "波兰"}},
    {"LOCATION.COUNTRY.proxy", {"موازن التحميل المحلي", "Lokaler Lastenausgleich", "Local Load Balancer", "Balanceador de Carga Local", "Équilibreur de Charge Local", "Bilanciatore di Carico Locale", "ローカル負荷分散装置", "로컬 로드 밸런서", "Lokal lastbalanserer", "Lokalny Równoważnik Obciążenia", "Balanceador de Carga Local", "Echilibrare Locală a Încărcării", "Локальный балансировщик нагрузки", "Lokal Lastbalanserare", "Yerel Yük Dengeleyici", "Локальний балансувальник навантаження", "本地负载均衡器"}},
    {"LOCATION.COUNTRY.pt", {"البرتغال", "Portugal", "Portugal", "Portugal", "Portugal", "Portogallo", "ポルトガル", "포르투갈", "Portugal", "Portugalia", "Portugal", "Portugalia", "Португалия", "Portugal", "Portekiz", "Португалія", "葡萄牙"}},
    {"LOCATION.COUNTRY.ro", {"رومانيا", "Rumänien", "Romania", "Rumania", "Roumanie", "Romania", "ルーマニア", "루마니아", "Romania", "Rumunia", "Romênia", "România", "Румыния", "Rumänien", "Romanya", "Румунія", "罗马尼亚"}},
    {"LOCATION.COUNTRY.rs", {"صربيا", "Serbien", "Serbia", "Serbia", "Serbie", "Serbia", "セルビア", "세르비아", "Serbia", "Serbia", "Sérvia", "Serbia", "Се́рбия", "Serbien", "Sırbistan", "Сербія", "塞尔维亚"}},
    {"LOCATION.COUNTRY.ru", {"روسيا", "Russland", "Russia", "Rusia", "Russie", "Russia", "ロシア", "러시아", "Russland", "Rosja", "Rússia", "Rusia", "Россия", "Ryssland", "Rusya", "Росія", "俄罗斯"}},
    {"LOCATION.COUNTRY.sa", {"المملكة العربية السعودية", "Saudi-Arabien", "Saudi Arabia", "Arabia Saudita", "Arabie saoudite", "Arabia Saudita", "サウジアラビア", "사우디아라비아", "Saudi-Arabia", "Arabia Saudyjska", "Arábia Saudita", "Arabia Saudită", "Саудовская Аравия", "Saudiarabien", "Suudi Arabistan", "Саудівська Аравія", "沙特阿拉伯"}},
    {"LOCATION.COUNTRY.se", {"السويد", "Schweden", "Sweden", "Suecia", "Suède", "Svezia", "スウェーデン", "스웨덴", "Sverige", "Szwecja", "Suécia", "Suedia", "Швеция", "Sverige", "İsveç", "Швеція", "瑞典"}},
    {"LOCATION.COUNTRY.sg", {"سنغافورة", "Singapur", "Singapore", "Singapur", "Singapour", "Singapore", "シンガポール", "싱가포르", "Singapore", "Singapur", "Singapura", "Singapore", "Сингапур", "Singapore", "Singapur", "Сінгапур", "新加坡"}},
    {"LOCATION.COUNTRY.si", {"سلوفينيا", "Slowenien", "Slovenia", "Eslovenia", "Slovénie", "Slovenia", "スロベニア", "슬로베니아", "Slovenia", "Słowenia", "Eslovênia", "Slovenia", "Слове́ния", "Slovenien", "Slovenya", "Словенія", "斯洛文尼亚"}},
    {"LOCATION.COUNTRY.tr", {"تركيا", "Türkei", "Turkey", "Turquía", "Turquie", "Turchia", "トルコ", "튀르키예", "Tyrkia", "Turcja", "Turquia", "Turcia", "Турция", "Turkiet", "Türkiye", "Туреччина", "土耳其"}},
    {"LOCATION.COUNTRY.tw", {"تايوان", "Taiwan", "Taiwan", "Taiwán", "Taïwan", "Taiwan", "台湾", "대만", "Taiwan", "Tajwan", "Taiwan", "Taiwan", "Тайвань", "Taiwan", "Tayvan", "Тайвань", "台湾"}},
    {"LOCATION.COUNTRY.us", {"الولايات المتحدة", "Vereinigte Staaten", "United States", "Estados Unidos", "États-Unis", "Stati Uniti", "アメリカ合衆国", "미국", "USA", "Stany Zjednoczone", "Estados Unidos", "Statele Unite", "США", "USA", "Amerika Birleşik Devletleri", "США", "美国"}},
    {"LOCATION.COUNTRY.za", {"جنوب أفريقيا", "Südafrika", "South Africa", "Sudáfrica", "Afrique du Sud", "Sudafrica", "南アフリカ", "남아프리카 공화국", "Sør-Afrika", "Republika Południowej Afryki", "África do Sul", "Africa de Sud", "ЮАР", "Sydafrika", "Güney Afrika", "ПАР", "南非"}},
    {"LOCATION.CITY.amsterdam", {"أمستردام", "Amsterdam", "Amsterdam", "Ámsterdam", "Amsterdam", "Amsterdam", "アムステルダム", "암스테르담", "Amsterdam", "Amsterdam", "Amsterdã", "Amsterdam", "Амстердам", "Amsterdam", "Amsterdam", "Амстердам", "阿姆斯特丹"}},
    {"LOCATION.CITY.atlanta", {"أتلانتا", "Atlanta", "Atlanta", "Atlanta", "Atlanta", "Atlanta", "アトランタ", "애틀랜타", "Atlanta", "Atlanta", "Atlanta", "Atlanta", "Атланта", "Atlanta", "Atlanta", "Атланта", "亚特兰大"}},
    {"LOCATION.CITY.auckland", {"أوكلاند", "Auckland", "Auckland", "Auckland", "Auckland", "Auckland", "オークランド", "오클랜드", "Auckland", "Auckland", "Auckland", "Auckland", "Окленд", "Auckland", "Auckland", "Окленд", "奥克兰"}},
    {"LOCATION.CITY.baku", {"باكو", "Baku", "Baku", "Bakú", "Bakou", "Baku", "バクー", "바쿠", "Baku", "Baku", "Baku", "Baku", "Баку́", "Baku", "Bakü", "Баку", "巴库"}},
    {"LOCATION.CITY.bangalore", {"بنغالور", "Bangalore", "Bangalore", "Bangalore", "Bangalore", "Bangalore", "バンガロール", "벵갈루루", "Bangalore", "Bangalur", "Bangalore", "Bangalore", "Бангалор", "Bangalore", "Bangalor", "Бангалор", "班加罗尔"}},
    {"LOCATION.CITY.beijing", {"بكين", "Peking", "Beijing", "Pekín", "Pékin", "Pechino", "北京", "베이징", "Beijing", "Pekin", "Pequim", "Beijing", "Пекин", "Peking", "Pekin", "Пекін", "北京"}},
    {"LOCATION.CITY.belgrade", {"بلغراد", "Belgrad", "Belgrade", "Belgrado", "Belgrade", "Belgrado", "ベオグラード", "베오그라드", "Beograd", "Belgrad", "Belgrado", "Belgrad", "Белград", "Belgrad", "Belgrad", "Белград", "贝尔格莱德"}},
    {"LOCATION.CITY.bhs", {"مونتريال", "Montreal", "Montreal", "Montreal", "Montréal", "Montréal", "モントリオール", "몬트리올", "Montréal", "Montreal", "Montreal", "Montreal", "Монреаль", "Montréal", "Montreal", "Монреаль", "蒙特利尔"}},
    {"LOCATION.CITY.bogota", {"بوغوتا", "Bogotá", "Bogotá", "Bogotá", "Bogota", "Bogotà", "ボゴタ", "보고타", "Bogotá", "Bogota", "Bogotá", "Bogota", "Богота́", "Bogotá", "Bogota", "Богота", "波哥大"}},
    {"LOCATION.CITY.brisbane", {"بريزبان", "Brisbane", "Brisbane", "Brisbane", "Brisbane", "Brisbane", "ブリスベン", "브리즈번", "Brisbane", "Brisbane", "Brisbane", "Brisbane", "Брисбен", "Brisbane", "Brisbane", "Брисбен", "布里斯班"}},
    {"LOCATION.CITY.brussels", {"بروكسل", "Brüssel", "Brussels", "Bruselas", "Bruxelles", "Bruxelles", "ブリュッセル", "브뤼셀", "Brussel", "Bruksela", "Bruxelas", "Bruxelles", "Брюссель", "Bryssel", "Brüksel", "Брюссель", "布鲁塞尔"}},
    {"LOCATION.CITY.bucharest", {"بوخارست", "Bukarest", "Bucharest", "Bucarest", "Bucarest", "Bucarest", "ブカレスト", "부쿠레슈티", "București", "Bukareszt", "Bucareste", "București", "Бухарест", "Bukarest", "Bükreş", "Бухарест", "布加勒斯特"}},
    {"LOCATION.CITY.budapest", {"بودابست", "Budapest", "Budapest", "Budapest", "Budapest", "Budapest", "ブダペスト", "부다페스트", "Budapest", "Budapeszt", "Budapeste", "Budapesta", "Будапешт", "Budapest", "Budapeşte", "Будапешт", "布达佩斯"}},
    {"LOCATION.CITY.buenosaires", {"بوينس آيرس", "Buenos Aires", "Buenos Aires", "Buenos Aires", "Buenos Aires", "Buenos Aires", "ブエノスアイレス", "부에노스아이레스", "Buenos Aires", "Buenos Aires", "Buenos Aires", "Buenos Aires", "Буэнос-Айрес", "Buenos Aires", "Buenos Aires", "Буенос-Айрес", "布宜诺斯艾利斯"}},
    {"LOCATION.CITY.bursa", {"بورصة", "Bursa", "Bursa", "Bursa", "Bursa", "Bursa", "ブルサ", "부르사", "Bursa", "Bursa", "Bursa", "Bursa", "Бурса", "Bursa", "Bursa", "Бурса", "布尔萨"}},
    {"LOCATION.CITY.cairo", {"القاهرة", "Kairo", "Cairo", "El Cairo", "Le Caire", "Il Cairo", "カイロ", "카이로", "Kairo", "Kair", "Cairo", "Cairo", "Каир", "Kairo", "Kahire", "Каїр", "开罗"}},
    {"LOCATION.CITY.chicago", {"شيكاغو", "Chicago", "Chicago", "Chicago", "Chicago", "Chicago", "シカゴ", "시카고", "Chicago", "Chicago", "Chicago", "Chicago", "Чикаго", "Chicago", "Chicago", "Чикаго", "芝加哥"}},
    {"LOCATION.CITY.chisinau", {"كيشيناو", "Chișinău", "Chișinău", "Chisináu", "Chișinău", "Chișinău", "キシナウ", "키시너우", "Chișinău", "Kiszyniów", "Chișinău", "Chișinău", "Кишинёв", "Chișinău", "Kişinev", "Кишинів", "基希讷乌"}},
    {"LOCATION.CITY.copenhagen", {"كوبنهاغن", "Kopenhagen", "Copenhagen", "Copenhague", "Copenhague", "Copenaghen", "コペンハーゲン", "코펜하겐", "København", "Kopenhaga", "Copenhague", "Copenhaga", "Копенгаген", "Köpenhamn", "Kopenhag", "Копенгаген", "哥本哈根"}},
    {"LOCATION.CITY.dallas", {"دالاس", "Dallas", "Dallas", "Dallas", "Dallas", "Dallas", "ダラス", "댈러스", "Dallas", "Dallas", "Dallas", "Dallas", "Даллас", "Dallas", "Dallas", "Даллас", "达拉斯"}},
    {"LOCATION.CITY.denver", {"دنفر", "Denver", "Denver", "Denver", "Denver", "Denver", "デンバー", "덴버", "Denver", "Denver", "Denver", "Denver", "Денвер", "Denver", "Denver", "Денвер", "丹佛"}},
    {"LOCATION.CITY.dubai", {"دبي", "Dubai", "Dubai", "Dubái", "Dubaï", "Dubai", "ドバイ", "두바이", "Dubai", "Dubaj", "Dubai", "Dubai", "Дубай", "Dubai", "Dubai", "Дубай", "迪拜"}},
    {"LOCATION.CITY.dublin", {"دبلن", "Dublin", "Dublin", "Dublín", "Dublin", "Dublino", "ダブリン", "더블린", "Dublin", "Dublin", "Dublin", "Dublin", "Дублин", "Dublin", "Dublin", "Дублін", "都柏林"}},
    {"LOCATION.CITY.dusseldorf", {"دوسلدورف", "Düsseldorf", "Düsseldorf", "Düsseldorf", "Düsseldorf", "Düsseldorf", "デュッセルドルフ", "뒤셀도르프", "Düsseldorf", "Düsseldorf", "Düsseldorf", "Düsseldorf", "Дюссельдорф", "Düsseldorf", "Düsseldorf", "Дюссельдорф", "杜塞尔多夫"}},
    {"LOCATION.CITY.failover", {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}},
    {"LOCATION.CITY.falkenstein", {"فالكنشتاين", "Falkenstein", "Falkenstein", "Falkenstein", "Falkenstein", "Falkenstein", "ファルケンシュタイン", "팔켄슈타인", "Falkenstein", "Falkenstein", "Falkenstein", "Falkenstein", "Фалькенштайн", "Falkenstein", "Falkenstein", "Фалькенштайн", "法尔肯施泰因"}},
    {"LOCATION.CITY.frankfurt", {"فرانكفورت", "Frankfurt", "Frankfurt", "Fráncfort", "Francfort", "Francoforte", "フランクフルト", "프랑크푸르트", "Frankfurt", "Frankfurt", "Frankfurt", "Frankfurt", "Франкфурт", "Frankfurt", "Frankfurt", "Франкфурт", "法兰克福"}},
    {"LOCATION.CITY.fremont", {"فريمونت", "Fremont", "Fremont", "Fremont", "Fremont", "Fremont", "フリーモント", "프리몬트", "Fremont", "Fremont", "Fremont", "Fremont", "Фримонт", "Fremont", "Fremont", "Фрімонт", "弗里蒙特"}},
    {"LOCATION.CITY.graz", {"غراتس", "Graz", "Graz", "Graz", "Graz", "Graz", "グラーツ", "그라츠", "Graz", "Graz", "Graz", "Graz", "Грац", "Graz", "Graz", "Грац", "格拉茨"}},
    {"LOCATION.CITY.helsinki", {"هلسنكي", "Helsinki", "Helsinki", "Helsinki", "Helsinki", "Helsinki", "ヘルシンキ", "헬싱키", "Helsingfors", "Helsinki", "Helsinque", "Helsinki", "Хельсинки", "Helsingfors", "Helsinki", "Гельсінкі", "赫尔辛基"}},
    {"LOCATION.CITY.honolulu", {"هونولولو", "Honolulu", "Honolulu", "Honolulu", "Honolulu", "Honolulu", "ホノルル", "호놀룰루", "Honolulu", "Honolulu", "Honolulu", "Honolulu", "Гонолулу", "Honolulu", "Honolulu", "Гонолулу", "檀香山"}},
    {"LOCATION.CITY.hsinchu", {"هسينتشو", "Hsinchu", "Hsinchu", "Hsinchu", "Hsinchu", "Hsinchu", "新竹", "신주", "Hsinchu", "Xinzhu", "Hsinchu", "Hsinchu", "Синьчжу", "Hsinchu", "Hsinchu", "Сіньчжу", "新竹"}},
    {"LOCATION.CITY.islamabad", {"إسلام آباد", "Islamabad", "Islamabad", "Islamabad", "Islamabad", "Islamabad", "イスラマバード", "이슬라마바드", "Islamabad", "Islamabad", "Islamabad", "Islamabad", "Исламабад", "Islamabad", "İslamabad", "Ісламабад", "伊斯兰堡"}},
    {"LOCATION.CITY.istanbul", {"إسطنبول", "Istanbul", "Istanbul", "Estambul", "Istanbul", "Istanbul", "イスタンブール", "이스탄불", "Istanbul", "Stambuł", "Istambul", "Istanbul", "Стамбул", "Istanbul", "İstanbul", "Стамбул", "伊斯坦布尔"}},
    {"LOCATION.CITY.izmir", {"إزمير", "İzmir", "İzmir", "Esmirna", "Izmir", "Smirne", "イズミル", "이즈미르", "İzmir", "Izmir", "Esmirna", "İzmir", "Изми́р", "İzmir", "İzmir", "Ізмір", "伊兹密尔"}},
    {"LOCATION.CITY.jakarta", {"جاكرتا", "Jakarta", "Jakarta", "Yakarta", "Jakarta", "Giacarta", "ジャカルタ", "자카르타", "Jakarta", "Dżakarta", "Jacarta", "Jakarta", "Джакарта", "Jakarta", "Cakarta", "Джакарта", "雅加达"}},
    {"LOCATION.CITY.johannesburg", {"جوهانسبرغ", "Johannesburg", "Johannesburg", "Johannesburgo", "Johannesburg", "Johannesburg", "ヨハネスブルグ", "요하네스버그", "Johannesburg", "Johannesburg", "Joanesburgo", "Johannesburg", "Йоханнесбург", "Johannesburg", "Johannesburg", "Йоганнесбург", "约翰内斯堡"}},
    {"LOCATION.CITY.kansascity", {"مدينة كانساس", "Kansas City", "Kansas City", "Kansas City", "Kansas City", "Kansas City", "カンザスシティ", "캔자스시티", "Kansas City", "Kansas City", "Kansas City", "Kansas City", "Ка́нзас-Си́ти", "Kansas City", "Kansas City", "Канзас-Сіті", "堪萨斯城"}},
    {"LOCATION.CITY.karaganda", {"كاراغاندا", "Qaraghandy", "Karaganda", "Karagandá", "Karaganda", "Karaganda", "カラガンダ", "카라간다", "Karaganda", "Karaganda", "Karaganda", "Karaganda", "Караганда́", "Karaganda", "Karaganda", "Караганда", "卡拉干达"}},
    {"LOCATION.CITY.kowloon", {"هونغ كونغ", "Hongkong", "Hong Kong", "Hong Kong", "Hong Kong", "Hong Kong", "香港", "홍콩", "Hongkong", "Hongkong", "Hong Kong", "Hong Kong", "Гонконг", "Hongkong", "Hong Kong", "Гонконг", "香港"}},
    {"LOCATION.CITY.kualalumpur", {"كوالالمبور", "Kuala Lumpur", "Kuala Lumpur", "Kuala Lumpur", "Kuala Lumpur", "Kuala Lumpur", "クアラルンプール", "쿠알라룸푸르", "Kuala Lumpur", "Kuala Lumpur", "Kuala Lumpur", "Kuala Lumpur", "Куала-Лумпур", "Kuala Lumpur", "Kuala Lumpur", "Куала-Лумпур", "吉隆坡"}},
    {"LOCATION.CITY.la", {"لوس أنجلوس", "Los Angeles", "Los Angeles", "Los Ángeles", "Los Angeles", "Los Angeles", "ロサンゼルス", "로스앤젤레스", "Los Angeles", "Los Angeles", "Los Angeles", "Los Angeles", "Лос-Анджелес", "Los Angeles", "Los Angeles", "Лос-Анджелес", "洛杉矶"}},
    {"LOCATION.CITY.lisbon", {"لشبونة", "Lissabon", "Lisbon", "Lisboa", "Lisbonne", "Lisbona", "リスボン", "리스본", "Lisboa", "Lizbona", "Lisboa", "Lisabona", "Лиссабон", "Lissabon", "Lizbon", "Лісабон", "里斯本"}},
    {"LOCATION.CITY.ljubljana", {"ليوبليانا", "Ljubljana", "Ljubljana", "Liubliana", "Ljubljana", "Lubiana", "リュブリャナ", "류블랴나", "Ljubljana", "Lublana", "Liubliana", "Ljubljana", "Любляна", "Ljubljana", "Lubliana", "Любляна", "卢布尔雅那"}},
    {"LOCATION.CITY.london", {"لندن", "London", "London", "Londres", "Londres", "Londra", "ロンドン", "런던", "London", "Londyn", "Londres", "Londra", "Лондон", "London", "Londra", "Лондон", "伦敦"}},
    {"LOCATION.CITY.madrid", {"مدريد", "Madrid", "Madrid", "Madrid", "Madrid", "Madrid", "マドリード", "마드리드", "Madrid", "Madryt", "Madri", "Madrid", "Мадрид", "Madrid", "Madrid", "Мадрид", "马德里"}},
    {"LOCATION.CITY.manila", {"مانيلا", "Manila", "Manila", "Manila", "Manille", "Manila", "マニラ", "마닐라", "Manila", "Manila", "Manila", "Manila", "Манила", "Manila", "Manila", "Маніла", "马尼拉"}},
    {"LOCATION.CITY.melbourne", {"ملبورن", "Melbourne", "Melbourne", "Melbourne", "Melbourne", "Melbourne", "メルボルン", "멜버른", "Melbourne", "Melbourne", "Melbourne", "Melbourne", "Мельбурн", "Melbourne", "Melbourne", "Мельбурн", "墨尔本"}},
    {"LOCATION.CITY.mexicocity", {"مدينة مكسيكو", "Mexiko-Stadt", "Mexico City", "Ciudad de México", "Mexico", "Città del Messico", "メキシコシティ", "멕시코시티", "Mexico by", "Meksyk", "Cidade do México", "Ciudad de México", "Мехико", "Mexico City", "Meksiko", "Мехіко", "墨西哥城"}},
    {"LOCATION.CITY.miami", {"ميامي", "Miami", "Miami", "Miami", "Miami", "Miami", "マイアミ", "마이애미", "Miami", "Miami", "Miami", "Miami", "Майами", "Miami", "Miami", "Маямі", "迈阿密"}},
    {"LOCATION.CITY.milano", {"ميلانو", "Mailand", "Milano", "Milán", "Milan", "Milano", "ミラノ", "밀라노", "Milano", "Mediolan", "Milão", "Milano", "Милан", "Milano", "Milano", "Мілан", "米兰"}},
    {"LOCATION.CITY.moscow", {"موسكو", "Moskau", "Moscow", "Moscú", "Moscou", "Mosca", "モスクワ", "모스크바", "Moskva", "Moskwa", "Moscou", "Moscova", "Москва", "Moskva", "Moskova", "Москва", "莫斯科"}},
    {"LOCATION.CITY.mumbai", {"مومباي", "Mumbai", "Mumbai", "Bombay", "Bombay", "Mumbai", "ムンバイ", "뭄바이", "Mumbai", "Mumbaj", "Mumbai", "Mumbai", "Мумбаи", "Mumbai", "Mumbai", "Мумбаї", "孟买"}},
    {"LOCATION.CITY.newark", {"نيوارك", "Newark", "Newark", "Newark", "Newark", "Newark", "ニューアーク", "뉴어크", "Newark", "Newark", "Newark", "Newark", "Ньюарк", "Newark", "Newark", "Ньюарк", "纽瓦克"}},
    {"LOCATION.CITY.nicosia", {"نيقوسيا", "Nikosia", "Nicosia", "Nicosia", "Nicosie", "Nicosia", "ニコシア", "니코시아", "Nikosia", "Nikozja", "Nicósia", "Nicosia", "Никосия", "Nicosia", "Lefkoşa", "Нікосія", "尼科西亚"}},
    {"LOCATION.CITY.nova", {"شمال فيرجينيا", "Nord-Virginia", "Northern Virginia", "Virginia del Norte", "Virginie du Nord", "Virginia del Nord", "北バージニア", "북버지니아", "Nord-Virginia", "Północna Wirginia", "Norte da Virgínia", "Virginia de Nord", "Северная Виргиния", "Norra Virginia", "Kuzey Virginia", "Північна Вірджинія", "北弗吉尼亚"}},
    {"LOCATION.CITY.nyc", {"مدينة نيويورك", "New York City", "New York City", "Nueva York", "New York", "New York", "ニューヨーク", "뉴욕", "New York", "Nowy Jork", "Nova Iorque", "New York", "Нью-Йорк", "New York", "New York", "Нью-Йорк", "纽约市"}},
    {"LOCATION.CITY.oostkamp", {"أوستكامب", "Oostkamp", "Oostkamp", "Oostkamp", "Oostkamp", "Oostkamp", "オーストカンプ", "오스트캄프", "Oostkamp", "Oostkamp", "Oostkamp", "Oostkamp", "Осткамп", "Oostkamp", "Oostkamp", "Осткамп", "奥斯特坎普"}},
    {"LOCATION.CITY.oslo", {"أوسلو", "Oslo", "Oslo", "Oslo", "Oslo", "Oslo", "オスロ", "오슬로", "Oslo", "Oslo", "Oslo", "Oslo", "О́сло", "Oslo", "Oslo", "Осло", "奥斯陆"}},
    {"LOCATION.CITY.palermo", {"باليرمو", "Palermo", "Palermo", "Palermo", "Palerme", "Palermo", "パレルモ", "팔레르모", "Palermo", "Palermo", "Palermo", "Palermo", "Пале́рмо", "Palermo", "Palermo", "Палермо", "巴勒莫"}},
    {"LOCATION.CITY.paris", {"باريس", "Paris", "Paris", "París", "Paris", "Parigi", "パリ", "파리", "Paris", "Paryż", "Paris", "Paris", "Париж", "Paris", "Paris", "Париж", "巴黎"}},
    {"LOCATION.CITY.perth", {"بيرث", "Perth", "Perth", "Perth", "Perth", "Perth", "パース", "퍼스", "Perth", "Perth", "Perth", "Perth", "Перт", "Perth", "Perth", "Перт", "珀斯"}},
    {"LOCATION.CITY.philadelphia", {"فيلادلفيا", "Philadelphia", "Philadelphia", "Filadelfia", "Philadelphie", "Filadelfia", "フィラデルフィア", "필라델피아", "Philadelphia", "Filadelfia", "Filadélfia", "Philadelphia", "Филадельфия", "Philadelphia", "Philadelphia", "Філадельфія", "费城"}},
    {"LOCATION.CITY.prague", {"براغ", "Prag", "Prague", "Praga", "Prague", "Praga", "プラハ", "프라하", "Praha", "Praga", "Praga", "Praga", "Прага", "Prag", "Prag", "Прага", "布拉格"}},
    {"LOCATION.CITY.queretaro", {"كيريتارو", "Querétaro", "Querétaro", "Querétaro", "Querétaro", "Querétaro", "ケレタロ", "케레타로", "Querétaro", "Querétaro", "Querétaro", "Querétaro", "Кере́таро", "Querétaro", "Querétaro", "Керетаро", "克雷塔罗"}},
    {"LOCATION.CITY.raleigh", {"رالي", "Raleigh", "Raleigh", "Raleigh", "Raleigh", "Raleigh", "ローリー", "롤리", "Raleigh", "Raleigh", "Raleigh", "Raleigh", "Ро́ли", "Raleigh", "Raleigh", "Ролі", "罗利"}},
    {"LOCATION.CITY.riyadh", {"الرياض", "Riad", "Riyadh", "Riad", "Riyad", "Riad", "リヤド", "리야드", "Riyadh", "Rijad", "Riad", "Riad", "Эр-Рияд", "Riyadh", "Riyad", "Ер-Ріяд", "利雅得"}},
    {"LOCATION.CITY.round_robin", {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}},
    {"LOCATION.CITY.sanjose", {"سان خوسيه", "San José", "San José", "San José", "San José", "San José", "サンノゼ", "산호세", "San José", "San José", "San José", "San José", "Сан-Хосе́", "San José", "San José", "Сан-Хосе", "圣何塞"}},
    {"LOCATION.CITY.saopaulo", {"ساو باولو", "São Paulo", "São Paulo", "São Paulo", "São Paulo", "San Paolo", "サンパウロ", "상파울루", "São Paulo", "São Paulo", "São Paulo", "São Paulo", "Сан-Паулу", "São Paulo", "São Paulo", "Сан-Паулу", "圣保罗"}},
    {"LOCATION.CITY.seattle", {"سياتل", "Seattle", "Seattle", "Seattle", "Seattle", "Seattle", "シアトル", "시애틀", "Seattle", "Seattle", "Seattle", "Seattle", "Сиэтл", "Seattle", "Seattle", "Сіетл", "西雅图"}},
    {"LOCATION.CITY.seoul", {"سيول", "Seoul", "Seoul", "Seúl", "Séoul", "Seul", "ソウル", "서울", "Seoul", "Seul", "Seul", "Seul", "Сеул", "Seoul", "Seul", "Сеул", "首尔"}},
    {"LOCATION.CITY.sf", {"سان فرانسيسكو", "San Francisco", "San Francisco", "San Francisco", "San Francisco", "San Francisco", "サンフランシスコ", "샌프란시스코", "San Francisco", "San Francisco", "São Francisco", "San Francisco", "Сан-Франциско", "San Francisco", "San Francisco", "Сан-Франциско", "旧金山"}},
    {"LOCATION.CITY.singapore", {"سنغافورة", "Singapur", "Singapore", "Singapur", "Singapour", "Singapore", "シンガポール", "싱가포르", "Singapore", "Singapur", "Singapura", "Singapore", "Сингапур", "Singapore", "Singapur", "Сінгапур", "新加坡"}},
    {"LOCATION.CITY.single", {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}},
    {"LOCATION.CITY.sofia", {"صوفيا", "Sofia", "Sofia", "Sofía", "Sofia", "Sofia", "ソフィア", "소피아", "Sofia", "Sofia", "Sófia", "Sofia", "София", "Sofia", "Sofya", "Софія", "索非亚"}},
    {"LOCATION.CITY.stockholm", {"ستوكهولم", "Stockholm", "Stockholm", "Estocolmo", "Stockholm", "Stoccolma", "ストックホルム", "스톡홀름", "Stockholm", "Sztokholm", "Estocolmo", "Stockholm", "Стокгольм", "Stockholm", "Stockholm", "Стокгольм", "斯德哥尔摩"}},
    {"LOCATION.CITY.stpetersburg", {"سانت بطرسبرغ", "Sankt Petersburg", "St. Petersburg", "San Petersburgo", "Saint-Pétersbourg", "San Pietroburgo", "サンクトペテルブルク", "상트페테르부르크", "St. Petersburg", "Petersburg", "São Petersburgo", "Sankt Petersburg", "Санкт-Петербург", "Sankt Petersburg", "Sankt-Peterburg", "Санкт-Петербург", "圣彼得堡"}},
    {"LOCATION.CITY.sydney", {"سيدني", "Sydney", "Sydney", "Sídney", "Sydney", "Sydney", "シドニー", "시드니", "Sydney", "Sydney", "Sydney", "Sydney", "Сидней", "Sydney", "Sidney", "Сідней", "悉尼"}},
    {"LOCATION.CITY.taipei", {"تايبيه", "Taipeh", "Taipei", "Taipéi", "Taipei", "Taipei", "台北", "타이베이", "Taipei", "Tajpej", "Taipé", "Taipei", "Тайбэй", "Taipei", "Taipei", "Тайбей", "台北"}},
    {"LOCATION.CITY.tallinn", {"تالين", "Tallinn", "Tallinn", "Tallin", "Tallinn", "Tallinn", "タリン", "탈린", "Tallinn", "Tallinn", "Tallinn", "Tallinn", "Та́ллин", "Tallinn", "Tallinn", "Таллінн", "塔林"}},
    {"LOCATION.CITY.telaviv", {"تل أبيب", "Tel Aviv", "Tel Aviv", "Tel Aviv", "Tel Aviv", "Tel Aviv", "テルアビブ", "텔아비브", "Tel Aviv", "Tel Awiw", "Tel Aviv", "Tel Aviv", "Тель-Авив", "Tel Aviv", "Tel Aviv", "Тель-Авів", "特拉维夫"}},
    {"LOCATION.CITY.toulouse", {"تولوز", "Toulouse", "Toulouse", "Toulouse", "Toulouse", "Tolosa", "トゥールーズ", "툴루즈", "Toulouse", "Tuluza", "Toulouse", "Toulouse", "Тулу́за", "Toulouse", "Toulouse", "Тулуза", "图卢兹"}},
    {"LOCATION.CITY.test", {"اختبار", "Test", "Test", "Prueba", "Test", "Test", "テスト", "테스트", "Test", "Test", "Teste", "Test", "Тест", "Test", "Test", "Тест", "测试"}},
    {"LOCATION.CITY.thessaloniki", {"سالونيك", "Thessaloniki", "Thessaloniki", "Tesalónica", "Thessalonique", "Salonicco", "テッサロニキ", "테살로니키", "Thessaloniki", "Saloniki", "Salónica", "Salonic", "Салоники", "Thessaloniki", "Selanik", "Салоніки", "塞萨洛尼基"}},
    {"LOCATION.CITY.tokyo", {"طوكيو", "Tokio", "Tokyo", "Tokio", "Tokyo", "Tokyo", "東京", "도쿄", "Tokyo", "Tokio", "Tóquio", "Tokyo", "Токио", "Tokyo", "Tokyo", "Токіо", "东京"}},
    {"LOCATION.CITY.toronto", {"تورونتو", "Toronto", "Toronto", "Toronto", "Toronto", "Toronto", "トロント", "토론토", "Toronto", "Toronto", "Toronto", "Toronto", "Торонто", "Toronto", "Toronto", "Торонто", "多伦多"}},
    {"LOCATION.CITY.tripoli", {"طرابلس", "Tripolis", "Tripoli", "Trípoli", "Tripoli", "Tripoli", "トリポリ", "트리폴리", "Tripoli", "Trypolis", "Trípoli", "Tripoli", "Триполи", "Tripoli", "Trablus", "Триполі", "的黎波里"}},
    {"LOCATION.CITY.valencia", {"فالنسيا", "Valencia", "Valencia", "Valencia", "Valence", "Valencia", "バレンシア", "발렌시아", "Valencia", "Walencja", "Valência", "Valencia", "Валенсия", "Valencia", "Valensiya", "Валенсія", "瓦伦西亚"}},
    {"LOCATION.CITY.vancouver", {"فانكوفر", "Vancouver", "Vancouver", "Vancouver", "Vancouver", "Vancouver", "バンクーバー", "밴쿠버", "Vancouver", "Vancouver", "Vancouver", "Vancouver", "Ванкувер", "Vancouver", "Vancouver", "Ванкувер", "温哥华"}},
    {"LOCATION.CITY.vienna", {"فيينا", "Wien", "Vienna", "Viena", "Vienne", "Vienna", "ウィーン", "빈", "Wien", "Wiedeń", "Viena", "Viena", "Вена", "Wien", "Viyana", "Відень", "维也纳"}},
    {"LOCATION.CITY.vilnius", {"فيلنيوس", "Vilnius", "Vilnius", "Vilna", "Vilnius", "Vilnius", "ビリニュス", "빌뉴스", "Vilnius", "Wilno", "Vilnius", "Vilnius", "Вильнюс", "Vilnius", "Vilnius", "Вільнюс", "维尔纽斯"}},
    {"LOCATION.CITY.warsaw", {"وارسو", "Warschau", "Warsaw", "Varsovia", "Varsovie", "Varsavia", "ワルシャワ", "바르샤바", "Warszawa", "Warszawa", "Varsóvia", "Varșovia", "Варшава", "Warszawa", "Varşova", "Варшава", "华沙"}},
    {"LOCATION.CITY.zurich", {"زيورخ", "Zürich", "Zurich", "Zúrich", "Zurich", "Zurigo", "チューリッヒ", "취리히", "Zürich", "Zurych", "Zurique", "Zürich", "Цюрих", "Zürich", "Zürih", "Цюрих", "苏黎世"}},
    {"ADAPTERTYPES.Bluetooth", {"بلوتوث", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth", "블루투스", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth", "Bluetooth", "蓝牙"}},
    {"ADAPTERTYPES.Cellular", {"خلوي", "Mobilfunk", "Cellular", "Celular", "Cellulaire", "Cellulare", "モバイル通信", "셀룰러", "Mobilnett", "Komórkowe", "Celular", "Celular", "Сотовая связь", "Mobilnät", "Hücresel", "Мобільний зв'язок", "蜂窝网络"}},
    {"ADAPTERTYPES.Ethernet", {"إيثرنت", "Ethernet", "Ethernet", "Ethernet", "Ethernet", "Ethernet", "イーサネット", "이더넷", "Ethernet", "Ethernet", "Ethernet", "Ethernet", "Ethernet", "Ethernet", "Ethernet", "Ethernet", "以太网"}},
    {"ADAPTERTYPES.Loopback", {"الاسترجاع", "Loopback", "Loopback", "Bucle invertido", "Bouclage", "Loopback", "ループバック", "루프백", "Tilbakekobling", "Pętla zwrotna", "Loopback", "Loopback", "Петлевой интерфейс", "Loopback", "Geri döngü", "Петлевий інтерфейс", "环回"}},
    {"ADAPTERTYPES.NetworkShare Client", {"الشبكة المقترنة", "Gepaartes Netzwerk", "Paired Network", "Red emparejada", "Réseau jumelé", "Rete Accoppiata", "ペアリングネットワーク", "페어링된 네트워크", "Parret nettverk", "Parowane sieci", "Rede emparelhada", "Rețea asociată", "Парная сеть", "Parat nätverk", "Eşleştirilmiş Ağ", "Парний мережевий", "配对网络"}},
    {"ADAPTERTYPES.NetworkShare Host", {"الخلوية المشتركة", "Geteiltes Mobilfunknetz", "Shared Cellular", "Celular compartido", "Cellulaire partagé", "Cellulare Condiviso", "共有セルラー", "공유 셀룰러", "Delt mobilnett", "Udostępnione komórkowe", "Celular Compartilhado", "Celular partajat", "Общая сотовая связь", "Delad cellulär", "Paylaşılan Hücresel", "Спільний мобільний", "共享蜂窝"}},
    {"ADAPTERTYPES.Unknown", {"غير معروف", "Unbekannt", "Unknown", "Desconocido", "Inconnu", "Sconosciuto", "不明", "알 수 없음", "Ukjent", "Nieznany", "Desconhecido", "Necunoscut", "Неизвестно", "Okänd", "Bilinmiyor", "Невідомо", "未知"}},
    {"ADAPTERTYPES.VPN", {"VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN", "VPN"}},
    {"ADAPTERTYPES.Wi-Fi", {"واي فاي", "WLAN", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "Wi-Fi", "无线网络"}},
    {"SERVERFUNCTIONS.PRIVATE", {"خوادم مخصصة", "Dedizierte Server", "Dedicated Servers", "Servidores dedicados", "Serveurs dédiés", "Server dedicati", "専用サーバー", "전용 서버", "Dedikerte servere", "Serwery dedykowane", "Servidores dedicados", "Servere dedicate", "Выделенные серверы", "Dedikerade servrar", "Özel Sunucular", "Виділені сервери", "专用服务器"}},
    {"SERVERFUNCTIONS.PRIVATEBRAG", {"استمتع بسرعات أعلى، وعنوان IP ثابت، وخيارات لإعادة توجيه المنافذ.", "Genießen Sie höhere Geschwindigkeiten, eine feste IP-Adresse und Optionen für Portweiterleitung.", "Enjoy faster speeds, a consistent IP address, and options for port forwarding.", "Disfruta de velocidades más rápidas, una dirección IP constante y opciones de reenvío de puertos.", "Profitez de vitesses plus élevées, d'une adresse IP constante et d'options de redirection de ports.", "Goditi velocità più elevate, un indirizzo IP costante e opzioni di inoltro delle porte.", "より速い速度、一定のIPアドレス、ポート転送のオプションをご利用いただけます。", "더 빠른 속도, 일정한 IP 주소, 포트 포워딩 옵션을 누리세요.", "Få høyere hastigheter, en fast IP-adresse og muligheter for portvideresending.", "Ciesz się większą szybkością, stałym adresem IP i opcjami przekierowania portów.", "Aproveite velocidades mais rápidas, um endereço IP consistente e opções de encaminhamento de portas.", "Bucurați-vă de viteze mai mari, o adresă IP constantă și opțiuni de redirecționare a porturilor.", "Наслаждайтесь более высокой скоростью, постоянным IP-адресом и возможностью переадресации портов.", "Få snabbare hastigheter, en fast IP-adress och alternativ för portvidarebefordran.", "Daha yüksek hızların, sabit bir IP adresinin ve bağlantı noktası yönlendirme seçeneklerinin keyfini çıkarın.", "Насолоджуйтеся вищою швидкістю, постійною IP-адресою та можливістю переадресації портів.", "享受更快的速度、固定的 IP 地址以及端口转发选项。"}},
    {"SERVERFUNCTIONS.SELF_HOSTED", {"مستضاف ذاتيًا", "Selbst gehostet", "Self-Hosted", "Autoalojado", "Auto-hébergé", "Auto-ospitato", "自己ホスト型", "자체 호스팅", "Selvhostet", "Samodzielnie hostowany", "Auto-hospedado", "Autogăzduit", "Самостоятельное размещение", "Självhostad", "Kendi Barındırmalı", "Самостійний хостинг", "自托管"}},
    {"SERVERFUNCTIONS.UNKNOWN", {"غير معروف", "Unbekannt", "Unknown", "Desconocido", "Inconnu", "Sconosciuto", "不明", "알 수 없음", "Ukjent", "Nieznany", "Desconhecido", "Necunoscut", "Неизвестно", "Okänd", "Bilinmiyor", "Невідомо", "未知"}},
};
// clang-format on

MessageCatalogue* BuildCatalogue() {
  // Allocated on the heap and handed to the caller, which keeps it for the life of the process. It
  // is filled completely before the pointer is returned, so no other thread can see it half built.
  auto* catalogue = new MessageCatalogue();
  // Walks the rows once and spreads each over the languages. The 167 rows with 17 texts each give
  // 2839 assignments, all of them done on the first use of the table and not repeated later.
  for (const Row& row : kRows) {
    // operator[] creates a language's inner map when the first row reaches it and finds it again
    // for later rows, so no separate setup is needed. For the row "LOCATION.CITY.vienna", i = 1
    // stores "Wien" under "de" and i = 2 stores "Vienna" under "en". The assignment copies the
    // literal's bytes into a std::string as they are, combining accents included. As it assigns
    // and does not insert, a repeated key ends with the text of its last row.
    for (size_t i = 0; i < kLanguages.size(); ++i) (*catalogue)[kLanguages[i]][row.key] = row.texts[i];
  }
  return catalogue;
}

}  // namespace

// The first call pays for building the whole table. C++ initializes a local static exactly once
// even when several threads arrive together: the others wait until the table is complete. After
// that the content is only read, which lets callers use the reference, and pointers to texts
// inside it, without a lock. The const return type keeps callers from changing texts that another
// thread may be reading.
const MessageCatalogue& LocationMessageCatalogue() {
  // Built once and never destroyed: lookups may run on any thread until
  // the process ends.
  static const MessageCatalogue* catalogue = BuildCatalogue();
  // Yields the same object on each call. Registration depends on this, since it recognizes a
  // catalogue by its address: returning a fresh copy would add the table again with each
  // registration.
  return *catalogue;
}

// Has to run before place names can be translated; nothing in the lookup calls it. Until then, and
// if no other catalogue holds the key, "{{LOCATION.COUNTRY.de}}" shows as "de" and
// "{{ADAPTERTYPES.VPN}}" comes back with its braces. The table is built while the argument is
// evaluated, before the registry's mutex is taken, so a slow first build does not hold up other
// lookups. Its place in the search order is set by the first call: catalogues registered earlier
// are asked before it, later ones after it.
void RegisterLocationMessages() { registerMessageCatalogue(&LocationMessageCatalogue()); }

}  // namespace kelvaronsdk
