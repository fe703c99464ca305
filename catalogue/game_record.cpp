/*
 * Builds a fixed list of ten records anew on each call, every one holding a path whose words are
 * joined by hyphens.
 */
#include "catalogue/game_record.h"

QList<GameRecord> sample_catalogue()
{
    // Each inner brace pair fills one GameRecord in place, name being its only field.
    return {
        {QStringLiteral("cyberpunk-2077-v2-1-phantom-liberty")},
        {QStringLiteral("the-witcher-3-wild-hunt-complete-edition")},
        {QStringLiteral("grand-theft-auto-v-premium-edition")},
        {QStringLiteral("red-dead-redemption-2")},
        {QStringLiteral("assassins-creed-valhalla-complete-edition")},
        {QStringLiteral("call-of-duty-modern-warfare-ii-2022")},
        {QStringLiteral("resident-evil-4-remake")},
        {QStringLiteral("hogwarts-legacy")},
        {QStringLiteral("spider-man-remastered")},
        {QStringLiteral("god-of-war-2018")},
    };
}
