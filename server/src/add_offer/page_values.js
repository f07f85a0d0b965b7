window.min_hobby_length = {{min_hobby_length}};
window.initialLatitude = '{{latitude}}';
window.initialLongitude = '{{longitude}}';
window.initialCoordinatesExist = {{coordinates_exist}};
window.mapTileUrl = {{map_tile_url}};
window.cropBoxName = {{crop_box_name}};
window.requestFailed = {{request_failed}};
