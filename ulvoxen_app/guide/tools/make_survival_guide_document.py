# Writes survival_guide_document.cpp from the sheets below, with the digest of
# each text: python3 make_survival_guide_document.py ../survival_guide_document.cpp
# Prints the length of the document and the ids and titles, for review.
import json, hashlib, sys
REVIEWED = "2026-12-29"
WRITTEN_FR = "29 décembre 2026"
WRITTEN_EN = "29 December 2026"
ETALAB = "https://www.etalab.gouv.fr/licence-ouverte-open-licence/"
OGL = "https://www.nationalarchives.gov.uk/doc/open-government-licence/version/3/"
A = []
OF_FR = {"Croix-Rouge française": "de la Croix-Rouge française", "Assurance Maladie": "de l’Assurance Maladie",
         "Ministère chargé de la Santé": "du Ministère chargé de la Santé"}
def fr(topic, theme, medical, title, p1, p2, stitle, publisher, url, edition, published, lic):
    A.append(dict(id="fr-"+topic, language="fr", theme=theme, medical=medical, title=title, paras=[p1, p2],
                  stitle=stitle, publisher=publisher, url=url, edition=edition, published=published, lic=lic))
def en(topic, theme, medical, title, paras, stitle, publisher, url, edition, published, lic):
    A.append(dict(id="en-"+topic, language="en", theme=theme, medical=medical, title=title, paras=paras,
                  stitle=stitle, publisher=publisher, url=url, edition=edition, published=published, lic=lic))

fr("bleeding", "care", True, "Saignement abondant",
   "Appelez ou faites appeler le 15 ou le 112 sans attendre. Protégez vos mains si possible (gants, sac plastique), puis appuyez fortement et directement sur la plaie avec la main ou un linge propre.",
   "Gardez l’appui sans relâcher jusqu’à l’arrivée des secours. Allongez la personne, couvrez-la et restez près d’elle. Ne retirez pas un objet planté dans la plaie : appuyez autour.",
   "Les gestes qui sauvent : l’hémorragie", "Croix-Rouge française", "https://www.croix-rouge.fr/", "page publique", None, "own")
fr("burn", "care", True, "Brûlure par la chaleur",
   "Refroidissez tout de suite la brûlure sous l’eau tempérée du robinet pendant au moins 15 minutes. Retirez bagues, montres et vêtements autour, sauf ce qui colle à la peau.",
   "Appelez le 15 ou le 112 pour une brûlure étendue, profonde, au visage, aux mains, aux parties intimes, chez un enfant ou si la personne va mal. N’appliquez ni glace, ni corps gras, ni pommade.",
   "Brûlure : que faire ?", "Assurance Maladie", "https://www.ameli.fr/", "24 avril 2026", "2026-04-24", "own")
fr("cold", "care", True, "Hypothermie",
   "Une personne glacée, qui frissonne fort, devient confuse ou somnolente est en danger : appelez le 15 ou le 112. Mettez-la à l’abri du froid et du vent, allongée, et manipulez-la doucement.",
   "Remplacez les vêtements mouillés par des vêtements secs et couvrez-la entièrement, tête comprise. Si elle est bien consciente, donnez une boisson chaude et sucrée, jamais d’alcool. Ne la frictionnez pas.",
   "Hypothermie : que faire ?", "Assurance Maladie", "https://www.ameli.fr/", "page publique", None, "own")
fr("heat", "care", True, "Coup de chaleur",
   "Peau très chaude, maux de tête, confusion ou malaise par forte chaleur : appelez le 15 ou le 112 sans attendre. Installez la personne au frais, à l’ombre, et retirez ses vêtements superflus.",
   "Rafraîchissez-la en mouillant sa peau et en l’éventant, ou avec des linges humides. Si elle est bien consciente, faites-la boire de l’eau par petites gorgées. Restez avec elle jusqu’aux secours.",
   "Canicule : les bons réflexes", "Service d’information du Gouvernement", "https://www.gouvernement.fr/", "page publique", None, "etalab")
fr("co", "care", True, "Monoxyde de carbone",
   "Maux de tête, nausées ou vertiges chez plusieurs personnes d’un même logement : pensez au monoxyde de carbone. Aérez tout de suite, arrêtez les appareils à combustion et sortez.",
   "Une fois dehors, appelez le 15, le 18 ou le 112. Ne rentrez pas avant l’avis d’un professionnel. N’utilisez jamais un groupe électrogène, un barbecue ou un brasero à l’intérieur.",
   "Intoxications au monoxyde de carbone", "Ministère chargé de la Santé", "https://sante.gouv.fr/", "communiqué public", None, "own")
fr("water", "supplies", False, "Eau potable après une inondation",
   "Après une inondation, l’eau du robinet peut être contaminée. Suivez les consignes de la mairie ou de la préfecture et, en cas de doute, buvez de l’eau en bouteille.",
   "Si l’on vous demande de faire bouillir l’eau, portez-la à gros bouillons au moins une minute, puis laissez-la refroidir à couvert. Prévoyez une réserve d’eau en bouteille pour quelques jours.",
   "Que faire en cas d’inondation", "Ministère chargé de la Transition écologique", "https://www.ecologie.gouv.fr/", "réédition 2010", None, "etalab")
fr("fallen-wire", "hazards", False, "Câble électrique tombé",
   "Ne vous approchez pas d’un câble tombé au sol, même s’il semble sans courant : restez à au moins dix mètres et éloignez les autres. Ne touchez ni une personne ni un objet en contact avec lui.",
   "Appelez le 18 ou le 112 et indiquez le lieu exact. Attendez les secours ou le gestionnaire du réseau avant de revenir près du câble.",
   "Tempêtes et intempéries : les bons réflexes", "Service d’information du Gouvernement", "https://www.gouvernement.fr/", "page publique", None, "etalab")
fr("shelter", "hazards", False, "Se mettre à l’abri ou évacuer",
   "En cas d’alerte, suivez les consignes des autorités à la radio et sur les canaux officiels. Si l’on vous demande de vous mettre à l’abri, entrez dans un bâtiment et fermez portes et fenêtres.",
   "Si l’on vous demande d’évacuer, partez sans attendre avec papiers, médicaments et eau. N’allez pas chercher les enfants à l’école : l’école s’en occupe. En danger, appelez le 112.",
   "Alerte : se mettre à l’abri ou évacuer", "Service d’information du Gouvernement", "https://www.gouvernement.fr/", "page publique", None, "etalab")
fr("food", "supplies", True, "Conserves et botulisme",
   "Ne consommez pas une conserve bombée, qui fuit, sent mauvais ou gicle à l’ouverture. Jetez-la sans la goûter, bien emballée et hors de portée des enfants et des animaux.",
   "Troubles de la vue, difficulté à avaler ou à parler, faiblesse après un repas de conserves : appelez le 15 ou le 112 sans attendre. Gardez le reste de l’aliment pour les médecins.",
   "Botulisme : prévention", "Ministère chargé de la Santé", "https://sante.gouv.fr/", "13 octobre 2025", "2025-10-13", "own")
fr("power", "hazards", False, "Se préparer à une coupure de courant",
   "Gardez à portée de main une lampe de poche, des piles, une radio à piles, une batterie chargée et de l’eau. Notez sur papier les numéros d’urgence : 15, 17, 18 et 112.",
   "Pendant la coupure, gardez le réfrigérateur fermé, débranchez les appareils fragiles et évitez les bougies. Si vous dépendez d’un appareil médical électrique, prévoyez une solution avec votre médecin.",
   "Coupure d’électricité : se préparer", "Ministère chargé de la Transition écologique", "https://www.ecologie.gouv.fr/", "mise à jour du 25 septembre 2026", "2024-08-12", "etalab")

en("bleeding", "care", True, "Severe bleeding", [
   "Call 999 or 112 straight away, or ask someone else to. Protect your hands if you can, then press firmly on the wound with a clean pad or cloth and keep pressing.",
   "If blood soaks through, add another pad on top and keep pressing. Help the person lie down, keep them warm and stay with them until help arrives. Leave anything stuck in the wound and press around it."],
   "Severe bleeding", "St John Ambulance", "https://www.sja.org.uk/", "public guidance", None, "own")
en("burn", "care", True, "Thermal burns and scalds", [
   "Cool the burn under cool or lukewarm running water for 20 minutes as soon as you can. Remove jewellery and clothing near it, but not anything stuck to the skin. Do not use ice, butter or creams.",
   "Call 999 or 112 for a large or deep burn, a burn to the face, hands, feet or genitals, a burn in a child, or if the person feels unwell. Cover the cooled burn loosely with cling film or a clean plastic bag."],
   "Burns and scalds", "NHS website", "https://www.nhs.uk/", "public guidance", None, "own")
en("cold", "care", True, "Hypothermia", [
   "Someone who is very cold, shivering hard, confused, drowsy or slurring their words may have hypothermia: call 999 or 112. Move them somewhere warm and dry, out of the wind, and handle them gently.",
   "Replace wet clothing with dry layers and cover them, head included, with blankets. If they are fully alert, give a warm sweet drink without alcohol. Do not rub their skin or put hot water bottles on it."],
   "Staying safe during a power outage", "UK Chief Medical Officers", "https://www.gov.uk/", "Public advice during a national power outage", None, "ogl")
en("heat", "care", True, "Heatstroke", [
   "Hot skin, confusion, a fit or collapse in hot weather can mean heatstroke, an emergency: call 999 or 112. Move the person to a cool, shaded place and remove unnecessary clothing.",
   "Cool them quickly: wet their skin with cool water and fan them, or put cold packs wrapped in cloth on the neck and armpits. If they are fully alert, give sips of water. Stay with them until help arrives."],
   "Staying safe during a power outage", "UK Chief Medical Officers", "https://www.gov.uk/", "Public advice during a national power outage", None, "ogl")
en("co", "care", True, "Carbon monoxide", [
   "Headache, dizziness, nausea or tiredness that eases away from home, or affects several people at once, can be carbon monoxide poisoning. Open windows, turn off fuel-burning appliances and get outside.",
   "Call 999 or 112 if anyone is unwell, and do not go back in until the appliances have been checked. Never run a generator, barbecue or camping stove indoors or in a garage, even with the door open."],
   "Carbon monoxide: public guidance", "UK Health Security Agency", "https://www.gov.uk/", "public guidance", None, "ogl")
en("water", "supplies", False, "Safe drinking water during an outage", [
   "If the water supply is cut or may be unsafe, follow the advice of your water supplier and local authority. Use bottled or stored water for drinking, cooking, brushing teeth and baby feeds.",
   "If you are told to boil water, bring it to a rolling boil, then let it cool covered. Keep a few days of bottled water for each person, and check on neighbours who may need help."],
   "Prepare for emergencies", "UK Government Be Ready", "https://www.gov.uk/", "public guidance", None, "ogl")
en("fallen-wire", "hazards", False, "Fallen power lines", [
   "Assume a fallen power line is live. Stay at least 10 metres from it and from anything touching it, and keep others back. Call 999 or 112; in Great Britain, also call 105 to report it."],
   "Prepare for emergencies", "UK Government Be Ready", "https://www.gov.uk/", "public guidance", None, "ogl")
en("shelter", "hazards", False, "Take shelter or evacuate", [
   "In an emergency, follow the emergency services and official alerts on radio, television or phone. If told to shelter, go indoors, close doors and windows, and stay in until told it is safe.",
   "If told to evacuate, leave promptly with medicines, documents, phone, charger and warm clothes, and follow the routes you are given. Call 999 or 112 if you or someone near you is in danger."],
   "Prepare for emergencies", "UK Government Be Ready", "https://www.gov.uk/", "public guidance", None, "ogl")
en("food", "supplies", True, "Preserved food and botulism", [
   "Do not eat from a can or jar that is bulging, leaking, damaged or smells bad, or that spurts when opened. Throw it away without tasting it, wrapped so that people and pets cannot reach it.",
   "Blurred or double vision, drooping eyelids, slurred speech, trouble swallowing or weakness after eating preserved food need urgent care: call 999 or 112. Keep any leftovers for the doctors."],
   "Botulism", "Food Standards Agency", "https://www.food.gov.uk/", "public guidance", None, "ogl")
en("power", "hazards", False, "During a power cut", [
   "In Great Britain, call 105 to report or follow a power cut, and 999 or 112 if anyone is in danger. Use torches rather than candles, and keep a battery radio and a charged power bank to hand.",
   "Keep fridge and freezer doors closed, switch off appliances that could start when the power returns, and check on neighbours who may need help. If someone relies on medical equipment, follow their care plan."],
   "Prepare for emergencies", "UK Government Be Ready", "https://www.gov.uk/", "public guidance", None, "ogl")

def licence(a):
    fr_ = a["language"] == "fr"
    kind = a["lic"]
    if kind == "own":
        if fr_:
            return dict(name="Texte de Ulvoxen",
                notice="Fiche écrite par Ulvoxen : un court résumé de conseils de premiers secours, rédigé de façon indépendante, qui n’a pas été comparé à la page de la source citée. Les droits sur les documents de l’éditeur restent à l’éditeur.",
                attribution=f"D’après les conseils publics {OF_FR[a['publisher']]} ({a['stitle']}). Résumé rédigé le {WRITTEN_FR}, à vérifier sur la source.",
                terms=None)
        return dict(name="Ulvoxen text",
            notice="Sheet written by Ulvoxen: a short summary of first-aid advice, written independently and not compared with the cited source’s page. Rights in the publisher’s own documents stay with the publisher.",
            attribution=f"After public guidance from {a['publisher']} ({a['stitle']}). Summary written on {WRITTEN_EN}, to be checked against the source.",
            terms=None)
    if kind == "etalab":
        return dict(name="Licence Ouverte Etalab 2.0",
            notice="Les informations publiques de cet éditeur sont réutilisables sous la Licence Ouverte Etalab 2.0. Ce résumé a été rédigé de façon indépendante par Ulvoxen et n’a pas été comparé à la page de la source.",
            attribution=f"Source : {a['publisher']} ({a['stitle']}). Résumé rédigé le {WRITTEN_FR}, à vérifier sur la source.",
            terms=ETALAB)
    return dict(name="Open Government Licence v3.0",
        notice="Public sector information from this publisher may be re-used under the Open Government Licence v3.0. This summary was prepared independently by Ulvoxen and has not been compared with the source’s page.",
        attribution=f"Source: {a['publisher']} ({a['stitle']}). Summary written on {WRITTEN_EN}, to be checked against the source.",
        terms=OGL)

entries = []
for a in A:
    text = "\n\n".join(a["paras"])
    for p in a["paras"]:
        assert 60 <= len(p) <= 255, (a["id"], len(p))
    assert 125 <= len(text) <= 487, (a["id"], len(text))
    entries.append({
        "id": a["id"], "language": a["language"], "theme": a["theme"], "medical": a["medical"],
        "title": a["title"], "text": text, "sha256": hashlib.sha256(text.encode()).hexdigest(),
        "source": {"title": a["stitle"], "publisher": a["publisher"], "url": a["url"], "edition": a["edition"],
                   "reviewed": REVIEWED, "published": a["published"]},
        "license": licence(a), "editorialSummary": True})
doc = json.dumps({"version": 1, "entries": entries}, ensure_ascii=False, indent=1)
assert ')guide"' not in doc
print(len(doc), file=sys.stderr)
with open(sys.argv[1], "w") as f:
    f.write('''// The core survival guide: the one document compiled into the application,
// twenty short first-aid and emergency sheets in French and English. Every
// text carries the SHA-256 of its own UTF-8 bytes; after editing a text, set
// its "sha256" to the output of `printf %s TEXT | sha256sum`.
#include "ulvoxen_app/guide/survival_guide_document.h"

namespace ulvox {

std::string_view survivalGuideDocument() {
    static constexpr std::string_view kDocument = R"guide(''')
    f.write(doc)
    f.write(''')guide";
    return kDocument;
}

}  // namespace ulvox
''')
for e in entries:
    print(e["id"], "|", e["title"], file=sys.stderr)
