// The core survival guide: the one document compiled into the application,
// twenty short first-aid and emergency sheets in French and English. Every
// text carries the SHA-256 of its own UTF-8 bytes; after editing a text, set
// its "sha256" to the output of `printf %s TEXT | sha256sum`.
#include "ulvoxen_app/guide/survival_guide_document.h"

namespace ulvox {

// Returns a view of the JSON text without copying, parsing or checking anything, so the call is
// cheap and can be repeated, and a slip in the JSON does not stop the build. The view and any
// sub-view cut from it stay valid until the program ends, because the characters lie in a string
// literal with static storage. They are read-only, and the length counts UTF-8 bytes, not
// characters: the typographic apostrophe ’ in "l’eau" takes three bytes, so those five characters
// count as seven.
std::string_view survivalGuideDocument() {
    // Being a raw literal, it lets quotes stand unescaped and keeps each \n as a backslash and a
    // letter, which a JSON parser turns into a line feed. The literal ends at the first closing
    // parenthesis followed by guide and a quote, so no text may contain that sequence. JSON has no
    // comments and no trailing commas, so notes cannot go inside. The ten "fr-" entries come
    // first, then ten "en-" entries with the same id endings in the same order, and each pair
    // shares its "theme" and "medical" values. "terms" is null where the licence is Ulvoxen's own
    // text and a URL otherwise.
    static constexpr std::string_view kDocument = R"guide({
 "version": 1,
 "entries": [
  {
   "id": "fr-bleeding",
   "language": "fr",
   "theme": "care",
   "medical": true,
   "title": "Saignement abondant",
   "text": "Appelez ou faites appeler le 15 ou le 112 sans attendre. Protégez vos mains si possible (gants, sac plastique), puis appuyez fortement et directement sur la plaie avec la main ou un linge propre.\n\nGardez l’appui sans relâcher jusqu’à l’arrivée des secours. Allongez la personne, couvrez-la et restez près d’elle. Ne retirez pas un objet planté dans la plaie : appuyez autour.",
   "sha256": "69415b56104ff8ac6928132829b9b9857d17961679e4ad660287827ada49a6ec",
   "source": {
    "title": "Les gestes qui sauvent : l’hémorragie",
    "publisher": "Croix-Rouge française",
    "url": "https://www.croix-rouge.fr/",
    "edition": "page publique",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Texte de Ulvoxen",
    "notice": "Fiche écrite par Ulvoxen : un court résumé de conseils de premiers secours, rédigé de façon indépendante, qui n’a pas été comparé à la page de la source citée. Les droits sur les documents de l’éditeur restent à l’éditeur.",
    "attribution": "D’après les conseils publics de la Croix-Rouge française (Les gestes qui sauvent : l’hémorragie). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": null
   },
   "editorialSummary": true
  },
  {
   "id": "fr-burn",
   "language": "fr",
   "theme": "care",
   "medical": true,
   "title": "Brûlure par la chaleur",
   "text": "Refroidissez tout de suite la brûlure sous l’eau tempérée du robinet pendant au moins 15 minutes. Retirez bagues, montres et vêtements autour, sauf ce qui colle à la peau.\n\nAppelez le 15 ou le 112 pour une brûlure étendue, profonde, au visage, aux mains, aux parties intimes, chez un enfant ou si la personne va mal. N’appliquez ni glace, ni corps gras, ni pommade.",
   "sha256": "f450aff989bdaa8f37885e1e2108b51a290f57f4b2784ca40c3a5f35476b4fd8",
   "source": {
    "title": "Brûlure : que faire ?",
    "publisher": "Assurance Maladie",
    "url": "https://www.ameli.fr/",
    "edition": "24 avril 2026",
    "reviewed": "2026-12-29",
    "published": "2026-04-24"
   },
   "license": {
    "name": "Texte de Ulvoxen",
    "notice": "Fiche écrite par Ulvoxen : un court résumé de conseils de premiers secours, rédigé de façon indépendante, qui n’a pas été comparé à la page de la source citée. Les droits sur les documents de l’éditeur restent à l’éditeur.",
    "attribution": "D’après les conseils publics de l’Assurance Maladie (Brûlure : que faire ?). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": null
   },
   "editorialSummary": true
  },
  {
   "id": "fr-cold",
   "language": "fr",
   "theme": "care",
   "medical": true,
   "title": "Hypothermie",
   "text": "Une personne glacée, qui frissonne fort, devient confuse ou somnolente est en danger : appelez le 15 ou le 112. Mettez-la à l’abri du froid et du vent, allongée, et manipulez-la doucement.\n\nRemplacez les vêtements mouillés par des vêtements secs et couvrez-la entièrement, tête comprise. Si elle est bien consciente, donnez une boisson chaude et sucrée, jamais d’alcool. Ne la frictionnez pas.",
   "sha256": "65241bb2629eeb6ece453e5fae7e3537c347ab97f02fa176f546d12eb898c2bb",
   "source": {
    "title": "Hypothermie : que faire ?",
    "publisher": "Assurance Maladie",
    "url": "https://www.ameli.fr/",
    "edition": "page publique",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Texte de Ulvoxen",
    "notice": "Fiche écrite par Ulvoxen : un court résumé de conseils de premiers secours, rédigé de façon indépendante, qui n’a pas été comparé à la page de la source citée. Les droits sur les documents de l’éditeur restent à l’éditeur.",
    "attribution": "D’après les conseils publics de l’Assurance Maladie (Hypothermie : que faire ?). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": null
   },
   "editorialSummary": true
  },
  {
   "id": "fr-heat",
   "language": "fr",
   "theme": "care",
   "medical": true,
   "title": "Coup de chaleur",
   "text": "Peau très chaude, maux de tête, confusion ou malaise par forte chaleur : appelez le 15 ou le 112 sans attendre. Installez la personne au frais, à l’ombre, et retirez ses vêtements superflus.\n\nRafraîchissez-la en mouillant sa peau et en l’éventant, ou avec des linges humides. Si elle est bien consciente, faites-la boire de l’eau par petites gorgées. Restez avec elle jusqu’aux secours.",
   "sha256": "27119ac1ea713323381cd846cb0b09875cd54ca50d8dc60a63428a0206c7d395",
   "source": {
    "title": "Canicule : les bons réflexes",
    "publisher": "Service d’information du Gouvernement",
    "url": "https://www.gouvernement.fr/",
    "edition": "page publique",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Licence Ouverte Etalab 2.0",
    "notice": "Les informations publiques de cet éditeur sont réutilisables sous la Licence Ouverte Etalab 2.0. Ce résumé a été rédigé de façon indépendante par Ulvoxen et n’a pas été comparé à la page de la source.",
    "attribution": "Source : Service d’information du Gouvernement (Canicule : les bons réflexes). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": "https://www.etalab.gouv.fr/licence-ouverte-open-licence/"
   },
   "editorialSummary": true
  },
  {
   "id": "fr-co",
   "language": "fr",
   "theme": "care",
   "medical": true,
   "title": "Monoxyde de carbone",
   "text": "Maux de tête, nausées ou vertiges chez plusieurs personnes d’un même logement : pensez au monoxyde de carbone. Aérez tout de suite, arrêtez les appareils à combustion et sortez.\n\nUne fois dehors, appelez le 15, le 18 ou le 112. Ne rentrez pas avant l’avis d’un professionnel. N’utilisez jamais un groupe électrogène, un barbecue ou un brasero à l’intérieur.",
   "sha256": "0865b8f7ea4ad4b0f14aab16c950a8681a6cf8022cf387075b0c39f03a1d4b37",
   "source": {
    "title": "Intoxications au monoxyde de carbone",
    "publisher": "Ministère chargé de la Santé",
    "url": "https://sante.gouv.fr/",
    "edition": "communiqué public",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Texte de Ulvoxen",
    "notice": "Fiche écrite par Ulvoxen : un court résumé de conseils de premiers secours, rédigé de façon indépendante, qui n’a pas été comparé à la page de la source citée. Les droits sur les documents de l’éditeur restent à l’éditeur.",
    "attribution": "D’après les conseils publics du Ministère chargé de la Santé (Intoxications au monoxyde de carbone). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": null
   },
   "editorialSummary": true
  },
  {
   "id": "fr-water",
   "language": "fr",
   "theme": "supplies",
   "medical": false,
   "title": "Eau potable après une inondation",
   "text": "Après une inondation, l’eau du robinet peut être contaminée. Suivez les consignes de la mairie ou de la préfecture et, en cas de doute, buvez de l’eau en bouteille.\n\nSi l’on vous demande de faire bouillir l’eau, portez-la à gros bouillons au moins une minute, puis laissez-la refroidir à couvert. Prévoyez une réserve d’eau en bouteille pour quelques jours.",
   "sha256": "0d65f7aa584cab0b4b724f60490cb32f3341c43b8f0f1176e8cda8819b2ea2c3",
   "source": {
    "title": "Que faire en cas d’inondation",
    "publisher": "Ministère chargé de la Transition écologique",
    "url": "https://www.ecologie.gouv.fr/",
    "edition": "réédition 2010",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Licence Ouverte Etalab 2.0",
    "notice": "Les informations publiques de cet éditeur sont réutilisables sous la Licence Ouverte Etalab 2.0. Ce résumé a été rédigé de façon indépendante par Ulvoxen et n’a pas été comparé à la page de la source.",
    "attribution": "Source : Ministère chargé de la Transition écologique (Que faire en cas d’inondation). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": "https://www.etalab.gouv.fr/licence-ouverte-open-licence/"
   },
   "editorialSummary": true
  },
  {
   "id": "fr-fallen-wire",
   "language": "fr",
   "theme": "hazards",
   "medical": false,
   "title": "Câble électrique tombé",
   "text": "Ne vous approchez pas d’un câble tombé au sol, même s’il semble sans courant : restez à au moins dix mètres et éloignez les autres. Ne touchez ni une personne ni un objet en contact avec lui.\n\nAppelez le 18 ou le 112 et indiquez le lieu exact. Attendez les secours ou le gestionnaire du réseau avant de revenir près du câble.",
   "sha256": "5ae162be195e6b837a5cd418ec5f98c66822f1bc86459b27b68025c9b4565ebc",
   "source": {
    "title": "Tempêtes et intempéries : les bons réflexes",
    "publisher": "Service d’information du Gouvernement",
    "url": "https://www.gouvernement.fr/",
    "edition": "page publique",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Licence Ouverte Etalab 2.0",
    "notice": "Les informations publiques de cet éditeur sont réutilisables sous la Licence Ouverte Etalab 2.0. Ce résumé a été rédigé de façon indépendante par Ulvoxen et n’a pas été comparé à la page de la source.",
    "attribution": "Source : Service d’information du Gouvernement (Tempêtes et intempéries : les bons réflexes). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": "https://www.etalab.gouv.fr/licence-ouverte-open-licence/"
   },
   "editorialSummary": true
  },
  {
   "id": "fr-shelter",
   "language": "fr",
   "theme": "hazards",
   "medical": false,
   "title": "Se mettre à l’abri ou évacuer",
   "text": "En cas d’alerte, suivez les consignes des autorités à la radio et sur les canaux officiels. Si l’on vous demande de vous mettre à l’abri, entrez dans un bâtiment et fermez portes et fenêtres.\n\nSi l’on vous demande d’évacuer, partez sans attendre avec papiers, médicaments et eau. N’allez pas chercher les enfants à l’école : l’école s’en occupe. En danger, appelez le 112.",
   "sha256": "820f0656ec2a08c97cd8f1a565c8d072507718ebec36711f60f4c92742e0d121",
   "source": {
    "title": "Alerte : se mettre à l’abri ou évacuer",
    "publisher": "Service d’information du Gouvernement",
    "url": "https://www.gouvernement.fr/",
    "edition": "page publique",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Licence Ouverte Etalab 2.0",
    "notice": "Les informations publiques de cet éditeur sont réutilisables sous la Licence Ouverte Etalab 2.0. Ce résumé a été rédigé de façon indépendante par Ulvoxen et n’a pas été comparé à la page de la source.",
    "attribution": "Source : Service d’information du Gouvernement (Alerte : se mettre à l’abri ou évacuer). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": "https://www.etalab.gouv.fr/licence-ouverte-open-licence/"
   },
   "editorialSummary": true
  },
  {
   "id": "fr-food",
   "language": "fr",
   "theme": "supplies",
   "medical": true,
   "title": "Conserves et botulisme",
   "text": "Ne consommez pas une conserve bombée, qui fuit, sent mauvais ou gicle à l’ouverture. Jetez-la sans la goûter, bien emballée et hors de portée des enfants et des animaux.\n\nTroubles de la vue, difficulté à avaler ou à parler, faiblesse après un repas de conserves : appelez le 15 ou le 112 sans attendre. Gardez le reste de l’aliment pour les médecins.",
   "sha256": "bafd7dc618c7a171dbdf170cb99ec75a62df5125e05d124882158e1c67ec6094",
   "source": {
    "title": "Botulisme : prévention",
    "publisher": "Ministère chargé de la Santé",
    "url": "https://sante.gouv.fr/",
    "edition": "13 octobre 2025",
    "reviewed": "2026-12-29",
    "published": "2025-10-13"
   },
   "license": {
    "name": "Texte de Ulvoxen",
    "notice": "Fiche écrite par Ulvoxen : un court résumé de conseils de premiers secours, rédigé de façon indépendante, qui n’a pas été comparé à la page de la source citée. Les droits sur les documents de l’éditeur restent à l’éditeur.",
    "attribution": "D’après les conseils publics du Ministère chargé de la Santé (Botulisme : prévention). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": null
   },
   "editorialSummary": true
  },
  {
   "id": "fr-power",
   "language": "fr",
   "theme": "hazards",
   "medical": false,
   "title": "Se préparer à une coupure de courant",
   "text": "Gardez à portée de main une lampe de poche, des piles, une radio à piles, une batterie chargée et de l’eau. Notez sur papier les numéros d’urgence : 15, 17, 18 et 112.\n\nPendant la coupure, gardez le réfrigérateur fermé, débranchez les appareils fragiles et évitez les bougies. Si vous dépendez d’un appareil médical électrique, prévoyez une solution avec votre médecin.",
   "sha256": "a2371f6e40aacd05afb6751f10db80a489103f599e092f950ea5530d3e3d2028",
   "source": {
    "title": "Coupure d’électricité : se préparer",
    "publisher": "Ministère chargé de la Transition écologique",
    "url": "https://www.ecologie.gouv.fr/",
    "edition": "mise à jour du 25 septembre 2026",
    "reviewed": "2026-12-29",
    "published": "2024-08-12"
   },
   "license": {
    "name": "Licence Ouverte Etalab 2.0",
    "notice": "Les informations publiques de cet éditeur sont réutilisables sous la Licence Ouverte Etalab 2.0. Ce résumé a été rédigé de façon indépendante par Ulvoxen et n’a pas été comparé à la page de la source.",
    "attribution": "Source : Ministère chargé de la Transition écologique (Coupure d’électricité : se préparer). Résumé rédigé le 29 décembre 2026, à vérifier sur la source.",
    "terms": "https://www.etalab.gouv.fr/licence-ouverte-open-licence/"
   },
   "editorialSummary": true
  },
  {
   "id": "en-bleeding",
   "language": "en",
   "theme": "care",
   "medical": true,
   "title": "Severe bleeding",
   "text": "Call 999 or 112 straight away, or ask someone else to. Protect your hands if you can, then press firmly on the wound with a clean pad or cloth and keep pressing.\n\nIf blood soaks through, add another pad on top and keep pressing. Help the person lie down, keep them warm and stay with them until help arrives. Leave anything stuck in the wound and press around it.",
   "sha256": "7205bf3c13044c864046c6a7a333d5121d102504216097b27b1ae97f4af64e69",
   "source": {
    "title": "Severe bleeding",
    "publisher": "St John Ambulance",
    "url": "https://www.sja.org.uk/",
    "edition": "public guidance",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Ulvoxen text",
    "notice": "Sheet written by Ulvoxen: a short summary of first-aid advice, written independently and not compared with the cited source’s page. Rights in the publisher’s own documents stay with the publisher.",
    "attribution": "After public guidance from St John Ambulance (Severe bleeding). Summary written on 29 December 2026, to be checked against the source.",
    "terms": null
   },
   "editorialSummary": true
  },
  {
   "id": "en-burn",
   "language": "en",
   "theme": "care",
   "medical": true,
   "title": "Thermal burns and scalds",
   "text": "Cool the burn under cool or lukewarm running water for 20 minutes as soon as you can. Remove jewellery and clothing near it, but not anything stuck to the skin. Do not use ice, butter or creams.\n\nCall 999 or 112 for a large or deep burn, a burn to the face, hands, feet or genitals, a burn in a child, or if the person feels unwell. Cover the cooled burn loosely with cling film or a clean plastic bag.",
   "sha256": "caae14ba9d53cd34a333dfae9eaef3381ea18953683df572196bedab027c719a",
   "source": {
    "title": "Burns and scalds",
    "publisher": "NHS website",
    "url": "https://www.nhs.uk/",
    "edition": "public guidance",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Ulvoxen text",
    "notice": "Sheet written by Ulvoxen: a short summary of first-aid advice, written independently and not compared with the cited source’s page. Rights in the publisher’s own documents stay with the publisher.",
    "attribution": "After public guidance from NHS website (Burns and scalds). Summary written on 29 December 2026, to be checked against the source.",
    "terms": null
   },
   "editorialSummary": true
  },
  {
   "id": "en-cold",
   "language": "en",
   "theme": "care",
   "medical": true,
   "title": "Hypothermia",
   "text": "Someone who is very cold, shivering hard, confused, drowsy or slurring their words may have hypothermia: call 999 or 112. Move them somewhere warm and dry, out of the wind, and handle them gently.\n\nReplace wet clothing with dry layers and cover them, head included, with blankets. If they are fully alert, give a warm sweet drink without alcohol. Do not rub their skin or put hot water bottles on it.",
   "sha256": "b4f1c6597e5e11019bdad705d3b9947566c8599da4ac0e8490c1abe2995d0246",
   "source": {
    "title": "Staying safe during a power outage",
    "publisher": "UK Chief Medical Officers",
    "url": "https://www.gov.uk/",
    "edition": "Public advice during a national power outage",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Open Government Licence v3.0",
    "notice": "Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
    "attribution": "Source: UK Chief Medical Officers (Staying safe during a power outage). Summary written on 29 December 2026, to be checked against the source.",
    "terms": "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
   },
   "editorialSummary": true
  },
  {
   "id": "en-heat",
   "language": "en",
   "theme": "care",
   "medical": true,
   "title": "Heatstroke",
   "text": "Hot skin, confusion, a fit or collapse in hot weather can mean heatstroke, an emergency: call 999 or 112. Move the person to a cool, shaded place and remove unnecessary clothing.\n\nCool them quickly: wet their skin with cool water and fan them, or put cold packs wrapped in cloth on the neck and armpits. If they are fully alert, give sips of water. Stay with them until help arrives.",
   "sha256": "67a893d1516d26fa99def654b2130bbe92900edf8997375d1c673c9dc1353d7e",
   "source": {
    "title": "Staying safe during a power outage",
    "publisher": "UK Chief Medical Officers",
    "url": "https://www.gov.uk/",
    "edition": "Public advice during a national power outage",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Open Government Licence v3.0",
    "notice": "Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
    "attribution": "Source: UK Chief Medical Officers (Staying safe during a power outage). Summary written on 29 December 2026, to be checked against the source.",
    "terms": "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
   },
   "editorialSummary": true
  },
  {
   "id": "en-co",
   "language": "en",
   "theme": "care",
   "medical": true,
   "title": "Carbon monoxide",
   "text": "Headache, dizziness, nausea or tiredness that eases away from home, or affects several people at once, can be carbon monoxide poisoning. Open windows, turn off fuel-burning appliances and get outside.\n\nCall 999 or 112 if anyone is unwell, and do not go back in until the appliances have been checked. Never run a generator, barbecue or camping stove indoors or in a garage, even with the door open.",
   "sha256": "db268a0c457fb8f32ce8a06bceb02195c91d639e1a20ae4cd97792480d901382",
   "source": {
    "title": "Carbon monoxide: public guidance",
    "publisher": "UK Health Security Agency",
    "url": "https://www.gov.uk/",
    "edition": "public guidance",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Open Government Licence v3.0",
    "notice": "Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
    "attribution": "Source: UK Health Security Agency (Carbon monoxide: public guidance). Summary written on 29 December 2026, to be checked against the source.",
    "terms": "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
   },
   "editorialSummary": true
  },
  {
   "id": "en-water",
   "language": "en",
   "theme": "supplies",
   "medical": false,
   "title": "Safe drinking water during an outage",
   "text": "If the water supply is cut or may be unsafe, follow the advice of your water supplier and local authority. Use bottled or stored water for drinking, cooking, brushing teeth and baby feeds.\n\nIf you are told to boil water, bring it to a rolling boil, then let it cool covered. Keep a few days of bottled water for each person, and check on neighbours who may need help.",
   "sha256": "d6d7b16c36472e9eae9eb7a9332bb1ef5cce4b05992245171484743eb6e29dfa",
   "source": {
    "title": "Prepare for emergencies",
    "publisher": "UK Government Be Ready",
    "url": "https://www.gov.uk/",
    "edition": "public guidance",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Open Government Licence v3.0",
    "notice": "Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
    "attribution": "Source: UK Government Be Ready (Prepare for emergencies). Summary written on 29 December 2026, to be checked against the source.",
    "terms": "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
   },
   "editorialSummary": true
  },
  {
   "id": "en-fallen-wire",
   "language": "en",
   "theme": "hazards",
   "medical": false,
   "title": "Fallen power lines",
   "text": "Assume a fallen power line is live. Stay at least 10 metres from it and from anything touching it, and keep others back. Call 999 or 112; in Great Britain, also call 105 to report it.",
   "sha256": "47fe9844d143fd7d0686eb9ccef9f06698c7ee54ec13651f82b1dc39841dbf51",
   "source": {
    "title": "Prepare for emergencies",
    "publisher": "UK Government Be Ready",
    "url": "https://www.gov.uk/",
    "edition": "public guidance",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Open Government Licence v3.0",
    "notice": "Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
    "attribution": "Source: UK Government Be Ready (Prepare for emergencies). Summary written on 29 December 2026, to be checked against the source.",
    "terms": "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
   },
   "editorialSummary": true
  },
  {
   "id": "en-shelter",
   "language": "en",
   "theme": "hazards",
   "medical": false,
   "title": "Take shelter or evacuate",
   "text": "In an emergency, follow the emergency services and official alerts on radio, television or phone. If told to shelter, go indoors, close doors and windows, and stay in until told it is safe.\n\nIf told to evacuate, leave promptly with medicines, documents, phone, charger and warm clothes, and follow the routes you are given. Call 999 or 112 if you or someone near you is in danger.",
   "sha256": "0f86e29955fe502d40422b0f30e499c3b849b1fe159c19428a72fe9fa983abda",
   "source": {
    "title": "Prepare for emergencies",
    "publisher": "UK Government Be Ready",
    "url": "https://www.gov.uk/",
    "edition": "public guidance",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Open Government Licence v3.0",
    "notice": "Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
    "attribution": "Source: UK Government Be Ready (Prepare for emergencies). Summary written on 29 December 2026, to be checked against the source.",
    "terms": "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
   },
   "editorialSummary": true
  },
  {
   "id": "en-food",
   "language": "en",
   "theme": "supplies",
   "medical": true,
   "title": "Preserved food and botulism",
   "text": "Do not eat from a can or jar that is bulging, leaking, damaged or smells bad, or that spurts when opened. Throw it away without tasting it, wrapped so that people and pets cannot reach it.\n\nBlurred or double vision, drooping eyelids, slurred speech, trouble swallowing or weakness after eating preserved food need urgent care: call 999 or 112. Keep any leftovers for the doctors.",
   "sha256": "e05e3d81085e7cc8fbc1ea1c4c5524702083932823a17d8078786a4a171c489c",
   "source": {
    "title": "Botulism",
    "publisher": "Food Standards Agency",
    "url": "https://www.food.gov.uk/",
    "edition": "public guidance",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Open Government Licence v3.0",
    "notice": "Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
    "attribution": "Source: Food Standards Agency (Botulism). Summary written on 29 December 2026, to be checked against the source.",
    "terms": "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
   },
   "editorialSummary": true
  },
  {
   "id": "en-power",
   "language": "en",
   "theme": "hazards",
   "medical": false,
   "title": "During a power cut",
   "text": "In Great Britain, call 105 to report or follow a power cut, and 999 or 112 if anyone is in danger. Use torches rather than candles, and keep a battery radio and a charged power bank to hand.\n\nKeep fridge and freezer doors closed, switch off appliances that could start when the power returns, and check on neighbours who may need help. If someone relies on medical equipment, follow their care plan.",
   "sha256": "a5450d24fccd5c3fb301055c088dc8ce918d5065bdcd033c4f36a180e73aa1e0",
   "source": {
    "title": "Prepare for emergencies",
    "publisher": "UK Government Be Ready",
    "url": "https://www.gov.uk/",
    "edition": "public guidance",
    "reviewed": "2026-12-29",
    "published": null
   },
   "license": {
    "name": "Open Government Licence v3.0",
    "notice": "Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
    "attribution": "Source: UK Government Be Ready (Prepare for emergencies). Summary written on 29 December 2026, to be checked against the source.",
    "terms": "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
   },
   "editorialSummary": true
  }
 ]
})guide";
    // Copies just a pointer and a length, the length having been worked out at compile time. Code
    // that needs an owned or changeable text has to build its own string from the view.
    return kDocument;
}

}  // namespace ulvox
